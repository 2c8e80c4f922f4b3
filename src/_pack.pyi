from collections.abc import Callable, Sequence, SupportsIndex

# A byte input: one bytes object, or a list whose chunks are joined in order.
# A chunk is bytes, a bytearray, or a sequence of integers 0 to 255.
_Chunk = bytes | bytearray | Sequence[SupportsIndex]
_Buffer = bytes | list[_Chunk]

__all__ = ["bisect_find_sha", "apply_delta", "create_delta"]

def apply_delta(py_src_buf: _Buffer, py_delta: _Buffer) -> list[bytes]:
    """Rebuild a target from a source and a delta; returns [target].

    Raises vornish.errors.ApplyDeltaError for a malformed or mismatched delta,
    MemoryError when the declared target cannot be allocated, TypeError for
    an argument that is not bytes or a list of chunks.
    """

def create_delta(py_base_buf: _Buffer, py_target_buf: _Buffer) -> bytes:
    """Compute a delta that apply_delta turns, with the same base, into the target."""

def bisect_find_sha(
    start: SupportsIndex,
    end: SupportsIndex,
    sha: bytes,
    unpack_name: Callable[[int], bytes],
) -> int | None:
    """Binary-search positions start..end (inclusive) for the name sha.

    unpack_name(i) returns the 20- or 32-byte name stored at position i;
    the result is a position whose name equals sha, or None.
    """
