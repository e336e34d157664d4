# libtorrent sessions with DHT on for the DHT tests: session i listens on 127.0.0.(3+i) at port
# 6881+i and is bootstrapped from the others and from our node on 127.0.0.1, with the checks that
# would refuse nodes on one machine switched off. extra(i) adds settings of one session.
import libtorrent as lt

PORTS = [6881, 6882, 6883]

def sessions(our_port, mask, extra=lambda i: {}):
    made = []
    for i, port in enumerate(PORTS):
        others = ['127.0.0.%d:%d' % (3 + j, p) for j, p in enumerate(PORTS) if j != i]
        settings = {
            'listen_interfaces': '127.0.0.%d:%d' % (3 + i, port),
            'enable_dht': True, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
            'dht_bootstrap_nodes': ','.join(others + ['127.0.0.1:%d' % our_port]),
            'dht_restrict_routing_ips': False, 'dht_restrict_search_ips': False,
            'dht_ignore_dark_internet': False, 'dht_enforce_node_id': False,
            'dht_prefer_verified_node_ids': False, 'alert_mask': mask}
        settings.update(extra(i))
        made.append(lt.session(settings))
    return made
