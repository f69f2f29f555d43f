# Announces lab hubs by mDNS with Debian's python3-zeroconf, for the
# discovery tests inside a network namespace.
#   announce_hubs.py INTERFACE_ADDRESS READY_FILE JSON [SECOND_INTERFACE_ADDRESS]
# JSON: a list of {"name", "server", "port", "addresses": [...], "txt": {...},
# "again": [addresses]}. "again" announces the same instance a second time,
# from a second responder on the second interface, with those addresses.
# Writes READY_FILE once everything is announced, then runs until SIGTERM;
# then it says goodbye and writes READY_FILE.gone once it no longer answers.
import json
import signal
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_pelgra-lab._tcp.local."
interface, ready_file, hubs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)


def info(hub, addresses):
    return ServiceInfo(TYPE, hub["name"] + "." + TYPE, port=hub["port"],
                       properties=hub.get("txt", {}), server=hub["server"],
                       addresses=[socket.inet_aton(a) for a in addresses])


for hub in hubs:
    zc.register_service(info(hub, hub["addresses"]), allow_name_change=False)
again = [hub for hub in hubs if hub.get("again")]
second = Zeroconf(interfaces=[sys.argv[4]], ip_version=IPVersion.V4Only) if again else None
for hub in again:
    second.register_service(info(hub, hub["again"]), cooperating_responders=True)


def stop(*_):
    zc.close()
    if second:
        second.close()
    with open(ready_file + ".gone", "w") as f:
        f.write("gone\n")
    sys.exit(0)


# Before the ready file: a test may stop the announcer as soon as it sees that file.
signal.signal(signal.SIGTERM, stop)
with open(ready_file, "w") as f:
    f.write("ready\n")
while True:
    time.sleep(3600)
