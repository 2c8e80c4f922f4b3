#include "buffer.h"

#include <algorithm>
#include <atomic>
#include <string>

#ifdef Py_GIL_DISABLED
#include <sched.h>
#endif

namespace vornish {
namespace {

enum class ChunkStatus : std::uint8_t { Appended, NotBytes, OutOfMemory };

// Upper bound on what a chunk's own length claim may make us reserve up front;
// beyond it the buffer grows as the elements really arrive.
constexpr std::size_t kMaxSizeHint = std::size_t{1} << 20;

std::span<const std::uint8_t> bytes_of(PyObject* bytes) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

ModuleError out_of_memory() {
    return ModuleError::create(ErrorKind::MemoryError, "out of memory while joining chunks");
}

std::string repr_text(PyObject* object) {
    PyRef repr = PyRef::steal(PyObject_Repr(object));
    if (!repr) {
        PyErr_Clear();
        return "<repr() failed>";
    }
    const char* utf8 = PyUnicode_AsUTF8(repr.get());
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<repr() failed>";
    }
    return utf8;
}

ModuleError chunk_error(PyObject* chunk) {
    std::string message = "chunk is not a byte string, but a ";
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(chunk)));
    if (name) {
        message += "Ok(" + repr_text(name.get()) + ")";
    } else {
        PyRef failure = PyRef::steal(PyErr_GetRaisedException());
        PyObject* failure_type =
            failure ? reinterpret_cast<PyObject*>(Py_TYPE(failure.get())) : Py_None;
        message += "Err(" + repr_text(failure_type) + ", " + repr_text(failure ? failure.get() : Py_None) + ")";
    }
    return ModuleError::create(ErrorKind::TypeError, std::move(message));
}

// A buffer export of a bytearray, released on every way out. The slots are
// bytearray's own, so that a subclass's __buffer__ is not called.
class ByteArrayExport {
public:
    explicit ByteArrayExport(PyObject* chunk) noexcept {
        exported_ = PyByteArray_Type.tp_as_buffer->bf_getbuffer(chunk, &view_, PyBUF_SIMPLE) == 0;
    }
    ~ByteArrayExport() {
        if (!exported_) return;
        if (PyByteArray_Type.tp_as_buffer->bf_releasebuffer != nullptr) {
            PyByteArray_Type.tp_as_buffer->bf_releasebuffer(view_.obj, &view_);
        }
        Py_CLEAR(view_.obj);
    }
    ByteArrayExport(const ByteArrayExport&) = delete;
    ByteArrayExport& operator=(const ByteArrayExport&) = delete;

    bool ok() const noexcept { return exported_; }

private:
    Py_buffer view_{};
    bool exported_ = false;
};

// The bytearray's storage as it stands now, read as another thread may be
// writing it.
std::span<const std::uint8_t> current_storage(PyObject* chunk) noexcept {
    auto* array = reinterpret_cast<PyByteArrayObject*>(chunk);
    const char* start = std::atomic_ref<char*>(array->ob_start).load(std::memory_order_acquire);
    const Py_ssize_t size =
        std::atomic_ref<Py_ssize_t>(array->ob_base.ob_size).load(std::memory_order_acquire);
    return {reinterpret_cast<const std::uint8_t*>(start), static_cast<std::size_t>(size)};
}

bool same_storage(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.data() == b.data() && a.size() == b.size();
}

// Whether `copy`, taken from `storage`, still stands once made. A resize
// shows as a changed start or size. On the free-threaded build the bytes are
// read once more too: a growing resize that passed the export check before
// ours publishes the new size before it writes the new bytes, so a copy can
// hold what the storage held before (the old trailing NUL, zeros). Writes
// that land during the second read are caught; later ones still escape. A
// resizing thread that lost its core in between holds its writes back from
// both reads, so before a large chunk's second read we yield ours; a small
// chunk's resize writes too briefly for that to pay.
bool copy_stands(PyObject* chunk, std::span<const std::uint8_t> storage,
                 std::span<const std::uint8_t> copy) noexcept {
    if (!same_storage(current_storage(chunk), storage)) return false;
#ifdef Py_GIL_DISABLED
    constexpr std::size_t kWorthAYield = std::size_t{64} << 10;
    if (storage.size() >= kWorthAYield) sched_yield();
    if (!std::equal(copy.begin(), copy.end(), storage.begin())) return false;
    return same_storage(current_storage(chunk), storage);
#else
    static_cast<void>(copy);
    return true;
#endif
}

ChunkStatus append_bytearray(ByteBuffer& joined, PyObject* chunk) noexcept {
    ChunkStatus status = ChunkStatus::OutOfMemory;
    // Another thread may resize the bytearray while we copy it. While the
    // export is held a resize that starts fails with BufferError instead of
    // moving the storage under the copy; one that had already passed that
    // check shows once the copy is done (copy_stands), and the copy is made
    // again. The critical section keeps our own exports of one chunk in turn
    // (3.13 counts exports in a plain integer), and excludes resizes outright
    // where the interpreter's bytearray takes that lock too.
    Py_BEGIN_CRITICAL_SECTION(chunk);
    {
        ByteArrayExport held(chunk);
        const std::size_t mark = joined.size();
        while (held.ok()) {
            const std::span<const std::uint8_t> storage = current_storage(chunk);
            if (!joined.append(storage)) break;
            if (copy_stands(chunk, storage, joined.bytes().subspan(mark))) {
                status = ChunkStatus::Appended;
                break;
            }
            joined.truncate(mark);
        }
        if (!held.ok()) status = ChunkStatus::NotBytes;
    }
    Py_END_CRITICAL_SECTION();
    return status;
}

// Any other sequence: its elements must be integers 0 to 255.
ChunkStatus append_integer_sequence(ByteBuffer& joined, PyObject* chunk) noexcept {
    Py_ssize_t hint = PyObject_Size(chunk);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    ByteBuffer values;
    if (!values.reserve(std::min(static_cast<std::size_t>(hint), kMaxSizeHint))) {
        return ChunkStatus::OutOfMemory;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(chunk));
    if (!iterator) return ChunkStatus::NotBytes;
    while (PyRef element = PyRef::steal(PyIter_Next(iterator.get()))) {
        const long value = PyLong_AsLong(element.get());
        if (value < 0 || value > 255) return ChunkStatus::NotBytes;  // -1 also on error
        if (!values.push_back(static_cast<std::uint8_t>(value))) return ChunkStatus::OutOfMemory;
    }
    if (PyErr_Occurred()) return ChunkStatus::NotBytes;
    return joined.append(values.bytes()) ? ChunkStatus::Appended : ChunkStatus::OutOfMemory;
}

ChunkStatus append_chunk(ByteBuffer& joined, PyObject* chunk) noexcept {
    if (PyBytes_Check(chunk)) {
        return joined.append(bytes_of(chunk)) ? ChunkStatus::Appended : ChunkStatus::OutOfMemory;
    }
    if (Py_IS_TYPE(chunk, &PyByteArray_Type) || PyType_IsSubtype(Py_TYPE(chunk), &PyByteArray_Type)) {
        return append_bytearray(joined, chunk);
    }
    if (PyUnicode_Check(chunk) || !PySequence_Check(chunk)) return ChunkStatus::NotBytes;
    return append_integer_sequence(joined, chunk);
}

Result<BufferBytes> join_chunks(PyObject* list) {
    PyRef held = PyRef::borrow(list);
    ByteBuffer joined;
    // Chunks appended during the walk are not visited; a list that shrinks
    // ends it early. Each step re-reads the list, since a chunk's Python code
    // may have changed it.
    const Py_ssize_t initial_length = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < initial_length; ++i) {
        PyRef chunk = PyRef::steal(PyList_GetItemRef(list, i));
        if (!chunk) {
            PyErr_Clear();  // IndexError: the list is shorter now
            break;
        }
        switch (append_chunk(joined, chunk.get())) {
            case ChunkStatus::Appended: break;
            case ChunkStatus::NotBytes:
                PyErr_Clear();
                return chunk_error(chunk.get());
            case ChunkStatus::OutOfMemory:
                PyErr_Clear();
                return out_of_memory();
        }
    }
    return BufferBytes::own(std::move(joined));
}

}  // namespace

Result<BufferBytes> coerce_buffer(PyObject* object) {
    if (PyList_Check(object)) return join_chunks(object);
    if (PyBytes_Check(object)) return BufferBytes::view(bytes_of(object));
    return ModuleError::create(ErrorKind::TypeError, "buf is not a string or a list of chunks");
}

}  // namespace vornish
