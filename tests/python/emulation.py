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


def memory():
    """[mapped, resident]: the bytes the process maps and holds resident (its statm). Under the emulator the process
    is the emulator too, whose translated code and own heap grow with every stretch of code it meets (and with the
    threads that run it), none of it the library's: there the figures are those of the emulated program's own
    mappings, listed by the emulator in /proc/self/maps, each resident by the host's /proc/self/smaps. The program's
    heap counts up to its break: the emulator keeps the pages of a heap shrunk by brk resident in its own mapping,
    where a kernel would take them back."""
    page = os.sysconf("SC_PAGE_SIZE")
    if not EMULATED:
        with open("/proc/self/statm") as f:
            size_pages, resident_pages = f.read().split()[:2]
        return [int(size_pages) * page, int(resident_pages) * page]
    import ctypes
    libc = ctypes.CDLL(None)
    libc.sbrk.restype, libc.sbrk.argtypes = ctypes.c_void_p, [ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    brk = libc.sbrk(0)
    ranges = []
    with open("/proc/self/maps") as f:
        for line in f:
            start, end = line.split()[0].split("-")
            start, end = int(start, 16), int(end, 16)
            ranges.append((start, brk if start < brk <= end else end))
    mapped = sum(end - start for start, end in ranges)
    resident, share = 0, 0.0
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
                if start < brk <= end:
                    # The heap: its pages below the break that are in memory.
                    pages = (brk - start + page - 1) // page
                    present = (ctypes.c_ubyte * pages)()
                    if libc.mincore(start, brk - start, present) == 0:
                        resident += sum(b & 1 for b in present) * page
                        share = 0.0
                        continue
                inside = sum(max(0, min(end, e) - max(start, s)) for s, e in ranges if s < end and start < e)
                # A host mapping the kernel merged with a neighbour of the emulator's counts for its emulated part.
                share = inside / (end - start)
            elif head == "Rss:" and share:
                resident += int(int(line.split()[1]) * 1024 * share)
    return [mapped, resident]
