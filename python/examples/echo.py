"""Two processes talk through sessionlink from Python: this one starts an
echo peer (itself, with --peer), sends it a few packets, prints what comes
back with the round-trip time, and ends it. The owner thread dispatches
from an asyncio loop through the manager's descriptor.

    SESSIONLINK_LIBRARY=build/native-release/bin/libsessionlink.so python3 python/examples/echo.py
"""
import asyncio
import os
import subprocess
import sys
import time

import sessionlink

QUIT = -1


def peer(name: str) -> None:
    """Sends every packet back until one of type QUIT."""
    with sessionlink.Manager(name) as m:
        done = []

        def back(p: sessionlink.Packet) -> None:
            if p.msg_type == QUIT:
                done.append(True)
            else:
                session.post(p.src_manager, p.session, p.msg_type, p.data)

        session = m.add_session("echo", on_packet=back)
        print("ready", flush=True)
        deadline = time.monotonic() + 30
        while not done and time.monotonic() < deadline:
            m.dispatch(0.1)


async def main() -> None:
    name = f"py-echo-{os.getpid()}"
    child = subprocess.Popen([sys.executable, __file__, "--peer", name], stdout=subprocess.PIPE)
    try:
        assert child.stdout is not None and child.stdout.readline().strip() == b"ready"
        loop = asyncio.get_running_loop()
        with sessionlink.Manager(f"py-main-{os.getpid()}") as m:
            answers: "asyncio.Queue[sessionlink.Packet]" = asyncio.Queue()
            session = m.add_session("echo", on_packet=answers.put_nowait,
                                    on_send_failure=lambda who: print(who, "is gone"))
            loop.add_reader(m.fileno(), m.dispatch)
            for i, text in enumerate(["hello", "from", "python"]):
                start = time.perf_counter()
                session.post(name, "echo", i, text.encode())
                p = await asyncio.wait_for(answers.get(), 5)
                us = (time.perf_counter() - start) * 1e6
                print(f"{p.src_manager}: type {p.msg_type} {p.data.decode()!r} in {us:.0f} us")
            # Stopping a manager drops what it has not sent yet: wait until
            # the peer has had the QUIT and gone.
            session.post(name, "echo", QUIT)
            deadline = time.monotonic() + 5
            while m.is_alive(name) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            loop.remove_reader(m.fileno())
        child.wait(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peer"]:
        peer(sys.argv[2])
    else:
        asyncio.run(main())
