# A libtorrent session as the remote end of one of our peer connections, with no tracker:
#   seed T DIR PORT [--enc forced|enabled|disabled] [--level plaintext|rc4|both]
#   get  T OUT PORT OURPORT [--enc ...] [--level ...]
# Prints READY once listening (and, for seed, verified), DONE when a download completes.
import sys, time, libtorrent as lt

def main():
    mode, torrent, folder, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    args = sys.argv[5:]
    ours = int(args.pop(0)) if mode == 'get' else 0
    enc = {'forced': 0, 'enabled': 1, 'disabled': 2}[args[args.index('--enc') + 1]] if '--enc' in args else 1
    level = {'plaintext': 1, 'rc4': 2, 'both': 3}[args[args.index('--level') + 1]] if '--level' in args else 3
    s = lt.session({'listen_interfaces': '127.0.0.1:%d' % port, 'enable_dht': False, 'enable_lsd': False,
                    'enable_upnp': False, 'enable_natpmp': False, 'enable_outgoing_utp': False, 'enable_incoming_utp': False, 'in_enc_policy': enc, 'out_enc_policy': enc,
                    'allowed_enc_level': level, 'prefer_rc4': level != 1, 'alert_mask': lt.alert.category_t.all_categories,
                    'allow_multiple_connections_per_ip': True})
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = folder
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    handle = s.add_torrent(params)
    deadline = time.time() + 120
    if mode == 'seed':
        while time.time() < deadline and not handle.status().is_seeding:
            time.sleep(0.05)
        print('READY', flush=True)
        while True:
            for a in s.pop_alerts():
                if isinstance(a, (lt.peer_connect_alert, lt.peer_disconnected_alert, lt.peer_error_alert)):
                    print(a.message(), flush=True)
            time.sleep(0.1)
    print('READY', flush=True)
    handle.connect_peer(('127.0.0.1', ours))
    while time.time() < deadline:
        for a in s.pop_alerts():
            if isinstance(a, (lt.peer_connect_alert, lt.peer_disconnected_alert, lt.peer_error_alert, lt.hash_failed_alert)):
                print(a.message(), flush=True)
        st = handle.status()
        if st.is_seeding:
            print('DONE %d' % st.num_pieces, flush=True)
            time.sleep(0.5)
            return 0
        time.sleep(0.05)
    print('TIMEOUT', flush=True)
    return 1

sys.exit(main())
