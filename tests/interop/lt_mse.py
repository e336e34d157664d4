import libtorrent as lt, os, sys, time, binascii
# lt_mse.py FOLDER PORT LEVEL [CONNECT_PORT]: seeds a small torrent on 127.0.0.1:PORT with
# encryption forced at LEVEL (rc4|plaintext); prints the info hash, then, when CONNECT_PORT is
# given, dials 127.0.0.1:CONNECT_PORT. Runs until killed.
folder, port, level = sys.argv[1], int(sys.argv[2]), sys.argv[3]
connect = int(sys.argv[4]) if len(sys.argv) > 4 else 0
data = os.path.join(folder, 'data')
os.makedirs(data, exist_ok=True)
with open(os.path.join(data, 'payload.bin'), 'wb') as f:
    f.write(bytes((i * 7) & 255 for i in range(65536)))
fs = lt.file_storage()
lt.add_files(fs, os.path.join(data, 'payload.bin'))
ct = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, data)
info = lt.torrent_info(lt.bencode(ct.generate()))
s = lt.session({'listen_interfaces': '127.0.0.1:%d' % port, 'enable_dht': False, 'enable_lsd': False,
                'enable_upnp': False, 'enable_natpmp': False,
                'in_enc_policy': int(lt.enc_policy.forced), 'out_enc_policy': int(lt.enc_policy.forced),
                'allowed_enc_level': int(lt.enc_level.rc4 if level == 'rc4' else lt.enc_level.plaintext),
                'prefer_rc4': level == 'rc4', 'alert_mask': 0})
h = s.add_torrent({'ti': info, 'save_path': data})
for _ in range(200):
    if h.status().is_seeding: break
    time.sleep(0.02)
print(binascii.hexlify(info.info_hash().to_bytes()).decode(), flush=True)
if connect:
    h.connect_peer(('127.0.0.1', connect))
while True:
    time.sleep(0.5)
