#!/usr/bin/python3
# Memory of the real pupilo and its web processes (PSS and private memory): idle, locked on
# every monitor, then with a message window. A measurement, not a test; run it on a headless
# KWin with two monitors:
#   run_with_kwin.sh 2 OUT measure_memory.py PUPILO OUT
import json, os, socket, struct, subprocess, sys, time
pupilo = sys.argv[1]
out = sys.argv[2]
run = os.environ["XDG_RUNTIME_DIR"]
sock_path = os.path.join(run, "session.sock")
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(sock_path); srv.listen(1)
env = dict(os.environ, PUPILO_SOCKET=sock_path, USER="pupil")
env.pop("PUPILO_WINDOWED", None)
log = open(os.path.join(out, "pupilo.log"), "w")
p = subprocess.Popen([pupilo], env=env, stdout=log, stderr=subprocess.STDOUT)
conn, _ = srv.accept()
def read_frame():
    h = conn.recv(5, socket.MSG_WAITALL)
    n = struct.unpack(">I", h[1:5])[0]
    return h[:1], conn.recv(n, socket.MSG_WAITALL)
def send(obj):
    b = json.dumps(obj).encode()
    conn.sendall(b"J" + struct.pack(">I", len(b)) + b)
print("hello:", read_frame()[1][:80])
def tree(pid):
    pids = [pid]
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            for c in open(f"/proc/{pid}/task/{t}/children").read().split():
                pids += tree(int(c))
        except OSError: pass
    return pids
def pss():
    total = 0; uss = 0; rows = []
    for q in tree(p.pid):
        try:
            f = {l.split(":")[0]: int(l.split()[1]) for l in open(f"/proc/{q}/smaps_rollup") if l.split(":")[0] in ("Pss", "Private_Clean", "Private_Dirty")}
            name = open(f"/proc/{q}/comm").read().strip()
        except (OSError, StopIteration): continue
        total += f["Pss"]; u = f["Private_Clean"] + f["Private_Dirty"]; uss += u
        rows.append(f"{name}:{f['Pss']//1024}/{u//1024}MiB")
    return total / 1024, uss / 1024, rows
status = {"lab": "Room 7", "locked": False, "watched": False, "hand_raised": False}
send({"type": "status", "status": status}); time.sleep(8)
print("idle: PSS %.0f MiB, private %.0f MiB %s" % pss())
status["locked"] = True
send({"type": "status", "status": status}); time.sleep(12)
print("locked: PSS %.0f MiB, private %.0f MiB %s" % pss())
send({"type": "message", "id": "m1", "text": "hello", "at": 1}); time.sleep(8)
print("locked + message window: PSS %.0f MiB, private %.0f MiB %s" % pss())
p.terminate(); p.wait()
print(open(os.path.join(out, "pupilo.log")).read()[-1500:])
