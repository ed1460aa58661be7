"""The process-wide product workers seen from a host: a solve whose products
spread over the workers gives the same answer after a fork (in the child,
which has none of the parent's workers), after the library is unloaded and
loaded again, and the process then exits normally."""

import _ctypes
import os
import sys

from talvo_host import Talvo
from run_json_host import ring, ok

# 18 spins at Sz = 0: 48,620 states and 511,940 stored entries, so every
# product of the Lanczos run is shared among workers (ARPACK's ground energy).
SITES = 18
E0_18 = -8.022749087034


def ground_energy(talvo):
    request = ring(SITES, up=SITES // 2)
    request["solver"] |= {"krylov_dimension": 20, "tolerance": 1e-8}
    return ok(talvo.run(request))["eigenvalues"][0]


def main(path):
    talvo = Talvo(path)
    energy = ground_energy(talvo)
    assert abs(energy - E0_18) < 1e-8, energy

    child = os.fork()
    if child == 0:
        # Only the forking thread exists here; the products still run.
        code = 0 if ground_energy(talvo) == energy else 1
        os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status

    # Unloading stops and joins the workers; a new load starts afresh.
    handle = talvo.lib._handle
    del talvo
    _ctypes.dlclose(handle)
    again = Talvo(path)
    assert ground_energy(again) == energy


if __name__ == "__main__":
    main(sys.argv[1])
    print("ok")
