"""The order of a user basis's states as a host sees them: `reverse` absent,
false and true against the primary, constrained and full views. The states
are given out of order and a bit-flip symmetry pairs them into two orbits,
so the table tells the given order, its reversal, ascending and descending
order and the choice of representative apart."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from user_basis_host import SYMMETRY_32, SYMMETRY_64, Host, ok  # noqa: E402

SITES = 3
GIVEN = [6, 1, 3, 4]  # orbits {6, 1} and {3, 4} under s -> s xor 7
FULL = list(range(2 ** SITES))

# given states -> reverse -> view -> states in index order.
TABLE = {
    tuple(GIVEN): {
        None: {"primary": [4, 6], "constrained": [4, 3, 1, 6], "full": FULL[::-1]},
        False: {"primary": [1, 3], "constrained": [6, 1, 3, 4], "full": FULL},
        True: {"primary": [4, 6], "constrained": [4, 3, 1, 6], "full": FULL[::-1]},
    },
    # The orbit {1, 6} is met first, yet with `reverse` its representative 6 comes
    # first: orbits stand where their representatives stand in the constrained view.
    (1, 4, 3, 6): {
        False: {"primary": [1, 3], "constrained": [1, 4, 3, 6], "full": FULL},
        True: {"primary": [6, 4], "constrained": [6, 3, 4, 1], "full": FULL[::-1]},
    },
}


def flip(state, n_sites, phase, arguments):
    return state ^ (2 ** n_sites - 1)


def main(path):
    host = Host(path)
    symmetry = {32: SYMMETRY_32(flip), 64: SYMMETRY_64(flip)}
    for width in (32, 64):
        for given, reverse, views in ((g, r, v) for g, table in TABLE.items() for r, v in table.items()):
            request = {"sites": SITES, "states_per_site": 2, "allowed_ops": "z", "explicit_states": list(given),
                       "symmetries": [{"period": 2, "sector": 0}]}
            if reverse is not None:
                request["reverse"] = reverse
            registered = ok(host.register(request, width=width, symmetries=[symmetry[width]]))
            handle = registered["handle"]
            assert registered["dimension"] == len(views["primary"])
            for view, expected in views.items():
                basis = ok(host.talvo.command({"operation": "describe_basis",
                                               "basis": {"kind": "user", "handle": handle, "view": view}}))
                assert basis["states"] == [str(s) for s in expected], (width, given, reverse, view, basis)
                assert basis["dimension"] == len(expected)
            ok(host.talvo.command({"operation": "release_user_basis", "user_basis_handle": handle}))


if __name__ == "__main__":
    main(sys.argv[1])
