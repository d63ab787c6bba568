"""Servers whose clock is not the wall's: the cluster starts under
libfaketime with FAKETIME as given (an absolute instant such as
"@2026-03-01 00:00:00", or "+0 x60" for a clock sixty times faster).
The monotonic clock stays real, so time-outs and latch waits still hold."""
import math
import os
import re

from pgcluster import missing_dependency

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def start_with_clock(cluster, faketime):
    """Starts the cluster with the server's clock given by FAKETIME; where
    libfaketime is not installed, a missing dependency. pg_ctl runs on the
    same clock, as it compares its start time with the server's; a faster
    clock speeds up its sleeps too, so its wait is lengthened to the usual
    minute of real time."""
    if not os.path.exists(FAKETIME_LIB):
        missing_dependency("faketime is not installed")
    rate = re.search(r"x(\d+(?:\.\d+)?)", faketime)
    wait_s = math.ceil(60 * max(1.0, float(rate.group(1)) if rate else 1.0))
    names = ("LD_PRELOAD", "FAKETIME", "DONT_FAKE_MONOTONIC")
    saved = {k: os.environ.get(k) for k in names}
    os.environ.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME=faketime, DONT_FAKE_MONOTONIC="1")
    try:
        cluster.start(wait_s=wait_s)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    return cluster
