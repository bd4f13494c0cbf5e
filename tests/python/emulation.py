"""Whether the suite runs under a user-mode emulator (tools/check-arm64.sh sets MARIVEL_EMULATED=1 when it runs
the suite on the emulated interpreter), and the sizes taken there by the cases whose work is only a size.

Under the emulator every instruction costs some ten times what it costs on the machine, so a case that only
needs its run to outlast a signal, or its loop to be long, keeps the same check at a tenth of its size: it still
runs long past the moment it is stopped, and the bound it is held to is unchanged."""
import os

EMULATED = os.environ.get("MARIVEL_EMULATED") == "1"


def size(native, emulated=None):
    """`native` on the machine; under the emulator `emulated`, by default a tenth of `native` (an int stays an
    int)."""
    if not EMULATED:
        return native
    if emulated is not None:
        return emulated
    return native // 10 if isinstance(native, int) else native / 10


def cpu_bound(native, factor=50):
    """A bound on CPU seconds that only a fault exceeds: `native` on the machine, `factor` times it under the
    emulator, where numeric code (exponentials, convolutions) runs some tens of times slower than on the machine."""
    return native * factor if EMULATED else native
