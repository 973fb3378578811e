#!/usr/bin/env python3
"""Splits client_bench's keystroke echo into its wake-ups.

Record the scheduler while client_bench types keys, then read the record:

    build-rel/client_bench 1 1 2000 20 &
    sleep 5; perf sched record -o sched.data -- sleep 20
    perf sched timehist -i sched.data -w > timehist.txt
    bench/wakeup_chain.py timehist.txt

A key travels as a chain of wake-ups (a task making the next one runnable):
the benchmark writes the key to its terminal, a kernel worker hands it to
the client, the client sends it to the agent, and so on until the echo is
back. For each key whose whole chain is found, the time between one
wake-up and the next is the share of the task in the middle (its wake-up
delay plus its own work); the medians of those shares, per path, show
where the agent and the client spend more than sshd and ssh.
"""
import re
import statistics
import sys

# (waker, woken) name prefixes, and what the time up to each step covers.
PATHS = {
    "quillstar attach": [
        ("client_bench", "kworker", None),
        ("kworker", "quillstar[", "kernel worker hands the key to the client"),
        ("quillstar[", "quillstar-serve", "client: reads the key, seals and sends it"),
        ("quillstar-serve", "kworker", "agent I/O thread: opens the frame, writes the key"),
        ("kworker", "cat", "kernel worker hands it to cat"),
        ("cat", "kworker", "cat echoes it"),
        ("kworker", "quillstar-serve", "kernel worker hands the echo to the agent"),
        ("quillstar-serve", "quillstar-serve", "agent reader: reads, records, queues"),
        ("quillstar-serve", "quillstar[", "agent I/O thread: seals and sends"),
        ("quillstar[", "kworker", "client: opens it, writes it out"),
        ("kworker", "client_bench", "kernel worker hands it to the benchmark"),
    ],
    "ssh -tt": [
        ("client_bench", "kworker", None),
        ("kworker", "ssh[", "kernel worker hands the key to ssh"),
        ("ssh[", "sshd", "ssh: reads the key, seals and sends it"),
        ("sshd", "kworker", "sshd: opens the packet, writes the key"),
        ("kworker", "cat", "kernel worker hands it to cat"),
        ("cat", "kworker", "cat echoes it"),
        ("kworker", "sshd", "kernel worker hands the echo to sshd"),
        ("sshd", "ssh[", "sshd: reads, seals and sends"),
        ("ssh[", "kworker", "ssh: opens it, writes it out"),
        ("kworker", "client_bench", "kernel worker hands it to the benchmark"),
    ],
}
MAX_CHAIN_US = 20000  # a chain longer than this is not one key's
LINE = re.compile(r"\s*([\d.]+)\s+\[\d+\]\s+(\S+)\s+awakened: (\S+)")


def wakeups(path):
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if m:
                yield float(m.group(1)) * 1e6, m.group(2), m.group(3)


def follow(events, start, steps):
    times, j = [], start
    for waker, woken, _ in steps:
        while j < len(events) and not (
            events[j][1].startswith(waker) and events[j][2].startswith(woken)
        ):
            j += 1
        if j == len(events) or (times and events[j][0] - times[0] > MAX_CHAIN_US):
            return None
        times.append(events[j][0])
        j += 1
    return times


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    events = list(wakeups(sys.argv[1]))
    found = {name: [] for name in PATHS}
    for i, (_, waker, woken) in enumerate(events):
        if not (waker.startswith("client_bench") and woken.startswith("kworker")):
            continue
        # The path is told by whom the kernel worker wakes next.
        target = next((e[2] for e in events[i + 1 : i + 6] if e[1].startswith("kworker")), "")
        for name, steps in PATHS.items():
            if target.startswith(steps[1][1]):
                times = follow(events, i, steps)
                if times:
                    found[name].append(times)
    for name, steps in PATHS.items():
        chains = found[name]
        print(f"{name}: {len(chains)} keys")
        if not chains:
            continue
        for k in range(1, len(steps)):
            share = statistics.median(t[k] - t[k - 1] for t in chains)
            print(f"  {share:7.0f} us  {steps[k][2]}")
        print(f"  {statistics.median(t[-1] - t[0] for t in chains):7.0f} us  whole echo (median)")


if __name__ == "__main__":
    main()
