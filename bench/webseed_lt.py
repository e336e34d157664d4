# libtorrent fetching a torrent from its url-list web seed alone (no tracker, no peers):
#   webseed_lt.py make PAYLOAD TORRENT URL OURURL   writes a torrent with url-list URL and our reliable-list OURURL
#   webseed_lt.py get TORRENT OUT                   prints "bytes SECONDS MB/s" timed from the first byte
import os, sys, time, libtorrent as lt

def make(payload, torrent, url, ours):
    fs = lt.file_storage()
    lt.add_files(fs, payload)
    ct = lt.create_torrent(fs, 262144)
    ct.set_creator('bench')
    ct.add_url_seed(url)
    lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(payload)))
    entry = ct.generate()
    entry[b'announce'] = b'http://127.0.0.1:9/announce'
    entry[b'reliable-list'] = [[ours.encode()]]
    with open(torrent, 'wb') as out:
        out.write(lt.bencode(entry))
    return 0

def get(torrent, folder):
    s = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                    'enable_upnp': False, 'enable_natpmp': False, 'enable_outgoing_utp': False,
                    'enable_incoming_utp': False, 'alert_mask': 0})
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = folder
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    start = time.time()
    handle = s.add_torrent(params)
    first = 0.0
    while time.time() - start < 300:
        st = handle.status()
        if first == 0.0 and st.total_wanted_done > 0:
            first = time.time()
        if st.is_seeding:
            took = time.time() - (first or start)
            size = params.ti.total_size()
            print('%d %.3f %.1f' % (size, took, size / took / 1e6), flush=True)
            return 0
        time.sleep(0.002)
    print('timeout', flush=True)
    return 1

if __name__ == '__main__':
    if sys.argv[1] == 'make':
        sys.exit(make(*sys.argv[2:6]))
    sys.exit(get(*sys.argv[2:4]))
