"""The other process of the tests: `python peer.py ROLE ARGS...`.

Roles:
  echo NAME SESSION     a manager NAME whose session SESSION sends every packet
                        back to its sender; a packet of type -1 ends it.
  append REGION TEXT    connects to the shared-memory region REGION and
                        appends TEXT.
  burst NAME DEST COUNT posts COUNT packets (types 0 ..) to session "in" of
                        DEST from a manager NAME, and leaves its `with` block
                        at once.
It prints "ready" once set up, and ends on its own at the latest after
PEER_LIFETIME_S seconds (the tests kill it well before).
"""
import sys
import time

import sessionlink

PEER_LIFETIME_S = 60


def echo(name: str, session_name: str) -> int:
    done = []
    with sessionlink.Manager(name) as m:
        def back(p: sessionlink.Packet) -> None:
            if p.msg_type == -1:
                done.append(True)
                return
            s.post(p.src_manager, p.session, p.msg_type, p.data)

        s = m.add_session(session_name, on_packet=back)
        print("ready", flush=True)
        deadline = time.monotonic() + PEER_LIFETIME_S
        while not done and time.monotonic() < deadline:
            m.dispatch(0.05)
    return 0


def append(region: str, text: str) -> int:
    with sessionlink.ShareMemory.open(region) as r:
        r.append(text.encode())
        print("ready", flush=True)
    return 0


def burst(name: str, dest: str, count: str) -> int:
    print("ready", flush=True)
    with sessionlink.Manager(name) as m:
        s = m.add_session("out")
        for i in range(int(count)):
            s.post(dest, "in", i, b"b" * 100)
    return 0


if __name__ == "__main__":
    role, *args = sys.argv[1:]
    sys.exit({"echo": echo, "append": append, "burst": burst}[role](*args))
