"""Chunk indexes of release files, cut exactly as the launcher cuts them.

A boundary falls where a gear rolling hash over the last 64 bytes has its top
MASK_BITS bits zero, at least MIN_SIZE and at most MAX_SIZE bytes into a
chunk; the last chunk ends with the file. The launcher's chunker
(src/net/chunker.cpp) must pick the same boundaries: tests/tools/
chunk_index_test.py and tests/net/chunker_test.cpp hold one vector for both.

With numpy the hash of every position is taken a block at a time (by window
doubling: six shifted sums instead of a loop over bytes); without it, a plain
loop gives the same boundaries, slowly.
"""
import hashlib
import struct

MAGIC = b"KALDOCI1"
MIN_SIZE = 16 * 1024
MAX_SIZE = 256 * 1024
MASK_BITS = 16
HASH_BYTES = 16
WINDOW = 64
# Files below this travel whole: their index would save too little.
INDEX_THRESHOLD = 1024 * 1024
SUFFIX = ".chunks"

_M64 = (1 << 64) - 1


def _gear_table():
    table = []
    state = 0x4B616C646F476561
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & _M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _M64
        table.append(z ^ (z >> 31))
    return table


GEAR = _gear_table()

try:
    import numpy
except ImportError:  # the plain loop below gives the same boundaries
    numpy = None

_BLOCK = 4 * 1024 * 1024


def _candidates_numpy(read, mask_bits):
    """Yields every position whose 64-byte window hash has its top bits zero."""
    gear = numpy.array(GEAR, dtype=numpy.uint64)
    mask = numpy.uint64((_M64 << (64 - mask_bits)) & _M64)
    tail = b""
    base = 0  # file position of tail[0]
    while True:
        block = read(_BLOCK)
        if not block:
            return
        data = tail + block
        h = gear[numpy.frombuffer(data, dtype=numpy.uint8)]
        width = 1
        while width < WINDOW:
            shifted = numpy.zeros_like(h)
            shifted[width:] = h[:-width] << numpy.uint64(width)
            h += shifted
            width *= 2
        skip = len(tail)  # positions of the tail were reported last block
        hits = numpy.nonzero((h[skip:] & mask) == 0)[0]
        for hit in hits.tolist():
            yield base + skip + hit
        tail = data[-(WINDOW - 1):]
        base += len(data) - len(tail)


def _candidates_plain(read, mask_bits):
    mask = (_M64 << (64 - mask_bits)) & _M64
    h = 0
    position = 0
    while True:
        block = read(_BLOCK)
        if not block:
            return
        for byte in block:
            h = ((h << 1) + GEAR[byte]) & _M64
            if not h & mask:
                yield position
            position += 1


def chunk_lengths(read, size, min_size=MIN_SIZE, max_size=MAX_SIZE, mask_bits=MASK_BITS):
    """Lengths of the chunks of a file of `size` bytes read through read(n)."""
    source = _candidates_numpy if numpy is not None else _candidates_plain
    lengths = []
    start = 0
    for position in source(read, mask_bits):
        end = position + 1
        while end - start > max_size:
            lengths.append(max_size)
            start += max_size
        if end - start >= min_size:
            lengths.append(end - start)
            start = end
    while size - start > max_size:
        lengths.append(max_size)
        start += max_size
    if size > start:
        lengths.append(size - start)
    return lengths


def index_of(path):
    """The index bytes of the file at path (read twice, never held whole)."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(0)
        lengths = chunk_lengths(f.read, size)
        f.seek(0)
        whole = hashlib.sha256()
        entries = []
        for length in lengths:
            chunk = f.read(length)
            whole.update(chunk)
            entries.append(struct.pack("<I", length) + hashlib.sha256(chunk).digest()[:HASH_BYTES])
    header = MAGIC + struct.pack("<IIIIQ", MIN_SIZE, MAX_SIZE, MASK_BITS, HASH_BYTES, size)
    return header + whole.digest() + struct.pack("<Q", len(entries)) + b"".join(entries)


def parse_index(data):
    """(min, max, mask bits, file size, file sha256 hex, [(length, hash bytes)]), or a reason (str)."""
    if len(data) < 72 or data[:8] != MAGIC:
        return "no valid header"
    min_size, max_size, mask_bits, hash_bytes, size = struct.unpack_from("<IIIIQ", data, 8)
    count, = struct.unpack_from("<Q", data, 64)
    if hash_bytes != HASH_BYTES or len(data) != 72 + count * 20:
        return "a wrong length"
    chunks = [(struct.unpack_from("<I", data, 72 + 20 * i)[0], data[76 + 20 * i:92 + 20 * i]) for i in range(count)]
    return min_size, max_size, mask_bits, size, data[32:64].hex(), chunks
