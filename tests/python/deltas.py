"""Writing deltas by hand, for fixtures: sizes, copies and inserts."""


def size(value):
    """Unsigned LEB128."""
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def header(source_size, target_size):
    return size(source_size) + size(target_size)


def copy(offset, length):
    """One copy instruction; length 0x10000 is written as an absent size."""
    opcode = 0x80
    operands = bytearray()
    for i in range(4):
        byte = (offset >> (8 * i)) & 0xFF
        if byte:
            opcode |= 1 << i
            operands.append(byte)
    for i in range(3):
        byte = ((length & 0xFFFFFF) >> (8 * i)) & 0xFF
        if byte:
            opcode |= 0x10 << i
            operands.append(byte)
    return bytes([opcode]) + bytes(operands)


def insert(data):
    out = bytearray()
    for start in range(0, len(data), 127):
        block = data[start:start + 127]
        out.append(len(block))
        out += block
    return bytes(out)


def whole_copy(length):
    """A delta that copies a source of `length` bytes unchanged."""
    out = bytearray(header(length, length))
    for offset in range(0, length, 0x10000):
        out += copy(offset, min(0x10000, length - offset))
    return bytes(out)
