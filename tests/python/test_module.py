"""Import-time behaviour of the extension: the submodule, __all__, the
allocator option and the NumPy warm-up."""

import _quorvel
import pytest

import quorvel

INTERNAL_DOC = ("Unstable internal API for TKV and repository tooling. "
                "No compatibility guarantees.")


def test_internal_submodule_is_an_attribute_with_its_doc():
    internal = _quorvel._internal
    assert internal.__name__ == "_internal"
    assert internal.__doc__ == INTERNAL_DOC
    assert "_internal" in _quorvel.__all__
    # The package exposes the same object under its dotted name.
    import quorvel._internal as via_package
    assert via_package is internal
    assert quorvel._internal is internal


def test_internal_functions_are_bound_to_the_submodule():
    internal = _quorvel._internal
    for name in ("mimalloc_purge_delay", "mimalloc_purge_decommits", "collect_allocator"):
        fn = getattr(internal, name)
        assert fn.__self__ is internal
        assert fn.__module__ == "_internal"
        assert name in internal.__all__
    # Registration order is kept in __all__.
    all_names = internal.__all__
    assert all_names.index("mimalloc_purge_delay") < all_names.index("mimalloc_purge_decommits") \
        < all_names.index("collect_allocator")


def test_text_signatures():
    internal = _quorvel._internal
    assert internal.mimalloc_purge_delay.__text_signature__ == "()"
    assert internal.collect_allocator.__text_signature__ == "(force=True)"


def test_module_all_lists_only_existing_public_names_in_order():
    names = _quorvel.__all__
    order = ["Grammar", "UnlinkedConstraint", "ExactToken", "ExactTokens", "Optimization",
             "BoundaryTriggerDetail", "Vocab", "Constraint", "ConstraintState", "_internal"]
    assert names == [n for n in order if hasattr(_quorvel, n)]
    assert quorvel.__all__ == names


def test_module_docstring_is_empty():
    assert _quorvel.__doc__ == ""


def test_reimport_returns_the_same_module(run_python):
    code = (
        "import importlib.util, sys, _quorvel\n"
        "_quorvel.user_attribute = 42\n"
        "spec = importlib.util.find_spec('_quorvel')\n"
        "again = spec.loader.create_module(spec)\n"
        "assert again is _quorvel, 'different module object'\n"
        "assert again.user_attribute == 42\n"
        "print('ok')\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("env, expected", [
    ({}, "False"),
    ({"MIMALLOC_PURGE_DECOMMITS": ""}, "default"),
    ({"MIMALLOC_RESET_DECOMMITS": "0"}, "default"),
])
def test_purge_decommits_is_switched_off_unless_the_environment_names_it(run_python, env,
                                                                        expected):
    code = ("import quorvel._internal as i\n"
            "print(i.mimalloc_purge_decommits())\n")
    result = run_python(code, env_updates=env,
                        env_removals=("MIMALLOC_PURGE_DECOMMITS", "MIMALLOC_RESET_DECOMMITS"))
    assert result.returncode == 0, result.stderr
    if expected == "default":
        # The allocator's own setting: on for the packaged mimalloc.
        assert result.stdout.strip() == "True"
    else:
        assert result.stdout.strip() == expected


def test_import_fails_with_internal_failure_without_numpy(run_python, tmp_path):
    # A `numpy` package that cannot be imported stands in for a missing NumPy.
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ImportError('no numpy here')\n")
    code = ("import sys\n"
            f"sys.path.insert(0, {str(tmp_path)!r})\n"
            "try:\n"
            "    import _quorvel\n"
            "except Exception as e:\n"
            "    print('caught as Exception', type(e).__name__)\n"
            "except BaseException as e:\n"
            "    print(type(e).__name__, '|', e.args[0])\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    line = result.stdout.strip()
    assert line.startswith("InternalFailure | Failed to access NumPy array API capsule"), line
