"""The module object, its functions' signatures, argument binding, and the
lookup of the host's ApplyDeltaError."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

from vornish import _pack

FUNCTIONS = {
    "apply_delta": ("py_src_buf", "py_delta"),
    "create_delta": ("py_base_buf", "py_target_buf"),
    "bisect_find_sha": ("start", "end", "sha", "unpack_name"),
}


def test_module_attributes():
    assert _pack.__all__ == ["bisect_find_sha", "apply_delta", "create_delta"]
    assert _pack.__doc__ == ""
    assert _pack.__name__ == "vornish._pack"


@pytest.mark.parametrize("name, parameters", FUNCTIONS.items())
def test_function_signature(name, parameters):
    function = getattr(_pack, name)
    assert function.__name__ == name
    assert function.__text_signature__ == "(" + ", ".join(parameters) + ")"
    assert function.__doc__ is None
    assert function.__self__ is _pack
    assert function.__module__ == "vornish._pack"


def test_only_init_symbol_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", _pack.__file__],
                        capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__pack"]


BINDING_ERRORS = [
    ("apply_delta", (), {},
     "apply_delta() missing 2 required positional arguments: 'py_src_buf' and 'py_delta'"),
    ("apply_delta", (b"x",), {},
     "apply_delta() missing 1 required positional argument: 'py_delta'"),
    ("apply_delta", (), {"py_delta": b""},
     "apply_delta() missing 1 required positional argument: 'py_src_buf'"),
    ("bisect_find_sha", (), {},
     "bisect_find_sha() missing 4 required positional arguments: "
     "'start', 'end', 'sha', and 'unpack_name'"),
    ("bisect_find_sha", (0,), {},
     "bisect_find_sha() missing 3 required positional arguments: 'end', 'sha', and 'unpack_name'"),
    ("bisect_find_sha", (0, 1), {"unpack_name": None},
     "bisect_find_sha() missing 1 required positional argument: 'sha'"),
    ("create_delta", (b"", b"", b""), {},
     "create_delta() takes 2 positional arguments but 3 were given"),
    ("create_delta", (b"", b"", b""), {"nope": 1},
     "create_delta() takes 2 positional arguments but 3 were given"),
    ("bisect_find_sha", (1, 2, 3, 4, 5), {},
     "bisect_find_sha() takes 4 positional arguments but 5 were given"),
    ("create_delta", (b"",), {"py_base_buf": b""},
     "create_delta() got multiple values for argument 'py_base_buf'"),
    ("apply_delta", (), {"foo": 1},
     "apply_delta() got an unexpected keyword argument 'foo'"),
    ("apply_delta", (b"",), {"PY_DELTA": b""},
     "apply_delta() got an unexpected keyword argument 'PY_DELTA'"),
    ("apply_delta", (b"",), {"py_delt": b""},
     "apply_delta() got an unexpected keyword argument 'py_delt'"),
    ("apply_delta", (b"",), {"py_deltaa": b""},
     "apply_delta() got an unexpected keyword argument 'py_deltaa'"),
    # An unknown keyword is reported before anything missing.
    ("bisect_find_sha", (), {"sha": b"", "x": 1},
     "bisect_find_sha() got an unexpected keyword argument 'x'"),
    # Keywords are checked in the order passed.
    ("bisect_find_sha", (0,), {"start": 1, "bogus": 2},
     "bisect_find_sha() got multiple values for argument 'start'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(_pack, name)(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_keywords_bind_by_name_in_any_order():
    source = b"abcdef"
    delta = bytes.fromhex("0606910204025859")
    assert _pack.apply_delta(py_delta=delta, py_src_buf=source) == [b"cdefXY"]
    assert _pack.apply_delta(source, py_delta=delta) == [b"cdefXY"]


def test_unencodable_keyword_matches_nothing():
    with pytest.raises(TypeError, match="^apply_delta\\(\\) got an unexpected keyword argument"):
        _pack.apply_delta(b"", **{"py_delta\udc80": b""})


# -- the exec step, run again on fresh module objects -----------------------

def _fresh_module(prepare):
    spec = importlib.util.spec_from_file_location(
        "vornish._pack", _pack.__file__,
        loader=importlib.machinery.ExtensionFileLoader("vornish._pack", _pack.__file__))
    module = importlib.util.module_from_spec(spec)
    prepare(module)
    spec.loader.exec_module(module)
    return module


def test_exec_appends_to_an_existing_all_list():
    existing = ["first"]
    module = _fresh_module(lambda m: setattr(m, "__all__", existing))
    assert module.__all__ is existing
    assert existing == ["first", "bisect_find_sha", "apply_delta", "create_delta"]
    assert module.apply_delta.__self__ is module


def test_exec_refuses_a_tuple_all():
    with pytest.raises(TypeError) as info:
        _fresh_module(lambda m: setattr(m, "__all__", ("x",)))
    assert str(info.value) == "'tuple' object is not an instance of 'list'"


def test_exec_refuses_a_none_all():
    with pytest.raises(TypeError) as info:
        _fresh_module(lambda m: setattr(m, "__all__", None))
    assert str(info.value) == "'None' is not an instance of 'list'"


def test_function_module_follows_the_module_name_at_exec():
    module = _fresh_module(lambda m: setattr(m, "__name__", "renamed"))
    assert module.create_delta.__module__ == "renamed"


# -- ApplyDeltaError lookup, each case in a fresh interpreter ---------------

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(_pack.__file__)))


def run_python(code, host_dir=None):
    path = [MODULE_DIR] + ([str(host_dir)] if host_dir else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def make_host(tmp_path, errors_source):
    package = tmp_path / "vornish"
    package.mkdir()
    (package / "errors.py").write_text(textwrap.dedent(errors_source))
    return tmp_path


def test_errors_module_imported_only_at_first_error(tmp_path):
    host = make_host(tmp_path, "class ApplyDeltaError(Exception): pass\n")
    out = run_python("""
        import sys
        from vornish import _pack
        print('vornish.errors' in sys.modules)
        _pack.apply_delta(b'', b'\\x00\\x00')
        _pack.create_delta(b'a', b'b')
        print('vornish.errors' in sys.modules)
        try:
            _pack.apply_delta(b'', b'')
        except Exception as e:
            from vornish.errors import ApplyDeltaError
            print(type(e) is ApplyDeltaError, e.args)
        """, host)
    assert out.split("\n")[:3] == ["False", "False", "True ('delta truncated in size header',)"]


def test_class_is_cached_after_first_raise(tmp_path):
    host = make_host(tmp_path, "class ApplyDeltaError(Exception): pass\n")
    out = run_python("""
        from vornish import _pack
        import vornish.errors as errors
        first = errors.ApplyDeltaError
        def fail():
            try:
                _pack.apply_delta(b'', b'')
            except BaseException as e:
                return type(e)
        assert fail() is first
        class Replacement(Exception): pass
        errors.ApplyDeltaError = Replacement
        print(fail() is first)
        """, host)
    assert out.strip() == "True"


def test_class_not_derived_from_base_exception(tmp_path):
    host = make_host(tmp_path, "class ApplyDeltaError: pass\n")
    out = run_python("""
        from vornish import _pack
        try:
            _pack.apply_delta(b'', b'')
        except TypeError as e:
            print(e)
        """, host)
    assert out.strip() == "exceptions must derive from BaseException"


def test_cell_keeps_the_first_class_it_publishes(tmp_path):
    # The errors module raises through the module during its own first import,
    # between two definitions of the class: the inner raise publishes the
    # first, and the outer lookup, which then finds the second, must not
    # replace it.
    host = make_host(tmp_path, """
        import sys
        from vornish import _pack
        class ApplyDeltaError(Exception): pass
        sys.first_class = ApplyDeltaError
        try:
            _pack.apply_delta(b'', b'')
        except ApplyDeltaError:
            pass
        class ApplyDeltaError(Exception): pass
        """)
    out = run_python("""
        import sys
        from vornish import _pack
        def fail():
            try:
                _pack.apply_delta(b'', b'')
            except BaseException as e:
                return type(e)
        print(fail() is sys.first_class, fail() is sys.first_class)
        import vornish.errors
        print(vornish.errors.ApplyDeltaError is not sys.first_class)
        """, host)
    assert out.split() == ["True", "True", "True"]


@pytest.mark.parametrize("raised", ["KeyboardInterrupt('stop')", "SystemExit(3)"])
def test_interrupt_during_the_lookup_is_raised_unchanged(tmp_path, raised):
    host = make_host(tmp_path, f"""
        import sys
        if not hasattr(sys, 'interrupt'):
            sys.interrupt = {raised}
            raise sys.interrupt
        class ApplyDeltaError(Exception): pass
        """)
    out = run_python("""
        import sys
        from vornish import _pack
        try:
            try:
                _pack.apply_delta(b'', b'')
            except Exception as e:
                print('caught by except Exception:', repr(e))
        except BaseException as e:
            print(e is sys.interrupt)
        # The cell stayed empty: the next raise looks the class up again.
        from vornish.errors import ApplyDeltaError
        try:
            _pack.apply_delta(b'', b'')
        except ApplyDeltaError as e:
            print('retried', e)
        """, host)
    assert out.split("\n")[:2] == ["True", "retried delta truncated in size header"]


@pytest.mark.parametrize("errors_source, reason", [
    (None, "ModuleNotFoundError: No module named 'vornish.errors'"),
    ("X = 1\n", "AttributeError: module 'vornish.errors' has no attribute 'ApplyDeltaError'"),
    ("ApplyDeltaError = 5\n", "TypeError: 'int' object is not an instance of 'type'"),
])
def test_failed_lookup_is_reported_and_retried(tmp_path, errors_source, reason):
    host = make_host(tmp_path, errors_source) if errors_source else tmp_path
    out = run_python(f"""
        import os, sys
        from vornish import _pack
        try:
            _pack.apply_delta(b'', b'')
        except ImportError as e:
            print(e)
        # The cell stayed empty: a usable class found later is taken.
        for name in list(sys.modules):
            if name.startswith('vornish.errors'):
                del sys.modules[name]
        import types
        errors = types.ModuleType('vornish.errors')
        class ApplyDeltaError(Exception): pass
        errors.ApplyDeltaError = ApplyDeltaError
        sys.modules['vornish.errors'] = errors
        try:
            _pack.apply_delta(b'', b'')
        except ApplyDeltaError as e:
            print('retried', e)
        """, host)
    assert out.split("\n")[:2] == [
        "failed to import exception vornish.errors.ApplyDeltaError: " + reason,
        "retried delta truncated in size header",
    ]


def test_refuses_sub_interpreters():
    interpreters = pytest.importorskip("_interpreters")
    code = f"import sys; sys.path[:0] = {[MODULE_DIR]!r}; import vornish._pack"
    expected = {
        "legacy": "vornish._pack can only be loaded in the main interpreter",
        "isolated": "module vornish._pack does not support loading in subinterpreters",
    }
    for config, message in expected.items():
        interp = interpreters.create(config)
        try:
            failure = interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
        assert failure is not None, config
        assert (failure.type.__name__, failure.msg) == ("ImportError", message)
    # The main interpreter's module is untouched by the attempts.
    assert _pack.apply_delta(b"", b"\x00\x00") == [b""]
