"""The shared binding layer, exercised through the test companion module
`_quorvel_testing` (built from the same layer as `_quorvel`)."""

import numpy as np
import pytest

import _quorvel  # noqa: F401  (loads the real module first, as users do)
import _quorvel_testing as t


def raise_fatal(text):
    try:
        t.testing_only_raise_fatal(text)
    except Exception:  # noqa: BLE001 - the failure must not be an Exception
        pytest.fail("internal failure was caught by `except Exception`")


def test_fatal_failure_is_a_base_exception_carrying_its_text(capfd):
    with pytest.raises(BaseException) as info:
        raise_fatal("stack enumeration exceeded explicit limit")
    failure = type(info.value)
    assert not issubclass(failure, Exception)
    assert failure.__bases__ == (BaseException,)
    assert info.value.args == ("stack enumeration exceeded explicit limit",)
    # A report naming the thread, the place and the text goes to stderr.
    err = capfd.readouterr().err
    assert "fatal internal failure on thread" in err
    assert "stack enumeration exceeded explicit limit" in err
    assert "testing_module.cpp:" in err


def test_fatal_failure_class_is_one_per_process():
    with pytest.raises(BaseException) as first:
        raise_fatal("a")
    with pytest.raises(BaseException) as second:
        raise_fatal("b")
    assert type(first.value) is type(second.value)


def test_process_continues_after_a_fatal_failure():
    with pytest.raises(BaseException):
        raise_fatal("x")
    assert t.testing_only_echo(1, 2, True) == (1, 2, True, None, None)


@pytest.mark.parametrize("kind, prefix", [
    (0, "Grammar parse error: "),
    (1, "Compilation error: "),
    (2, "Internal compiler invariant violated: "),
    (3, "Serialization error: "),
    (4, "Constraint state error: "),
])
def test_core_errors_become_value_errors_with_their_display_text(kind, prefix):
    with pytest.raises(ValueError) as info:
        t.testing_only_raise_core_error(kind, "bad input")
    assert type(info.value) is ValueError
    assert str(info.value) == prefix + "bad input"


def test_arguments_by_position_and_keyword():
    assert t.testing_only_echo(1, 2, True, b"xy", e="z") == (1, 2, True, b"xy", "z")
    assert t.testing_only_echo(c=False, b=5, a=7) == (7, 5, False, None, None)
    assert t.testing_only_echo(True, 0, np.bool_(True)) == (1, 0, True, None, None)


@pytest.mark.parametrize("call, error, text", [
    # Matching.
    (lambda: t.testing_only_echo(), TypeError,
     "testing_only_echo() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda: t.testing_only_echo(1), TypeError,
     "testing_only_echo() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda: t.testing_only_echo(1, c=True), TypeError,
     "testing_only_echo() missing 1 required positional argument: 'b'"),
    (lambda: t.testing_only_echo(1, 2, True, None, 5), TypeError,
     "testing_only_echo() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: t.testing_only_raise_fatal("a", "b"), TypeError,
     "testing_only_raise_fatal() takes 1 positional arguments but 2 were given"),
    (lambda: t.testing_only_echo(1, 2, True, a=1), TypeError,
     "testing_only_echo() got multiple values for argument 'a'"),
    (lambda: t.testing_only_echo(1, 2, True, f=1), TypeError,
     "testing_only_echo() got an unexpected keyword argument 'f'"),
    # Conversion: u32 and u64.
    (lambda: t.testing_only_echo(4294967296, 2, True), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: t.testing_only_echo("5", 2, True), TypeError,
     "argument 'a': 'str' object cannot be interpreted as an integer"),
    (lambda: t.testing_only_echo(1.5, 2, True), TypeError,
     "argument 'a': 'float' object cannot be interpreted as an integer"),
    # Conversion: flags, bytes and text.
    (lambda: t.testing_only_echo(1, 2, 1), TypeError,
     "argument 'c': 'int' object cannot be converted to 'bool'"),
    (lambda: t.testing_only_echo(1, 2, True, bytearray(b"x")), TypeError,
     "argument 'd': 'bytearray' object cannot be converted to 'bytes'"),
    (lambda: t.testing_only_echo(1, 2, True, e=b"x"), TypeError,
     "argument 'e': 'bytes' object cannot be converted to 'str'"),
])
def test_argument_refusals(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text


def test_negative_and_huge_integers_raise_the_interpreters_overflow_error():
    with pytest.raises(OverflowError):
        t.testing_only_echo(-1, 2, True)
    with pytest.raises(OverflowError):
        t.testing_only_echo(1, 2**64, True)
    assert t.testing_only_echo(1, 2**64 - 1, True)[1] == 2**64 - 1


def test_unencodable_text_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        t.testing_only_echo(1, 2, True, e="\ud800")


def test_exclusive_borrows_refuse_read_only_and_overlapping_arrays():
    array = np.zeros(8, dtype=np.int32)
    assert t.testing_only_borrow_while(array, lambda: "inside") == "inside"
    assert t.testing_only_active_borrows() == 0

    def borrow_again(view):
        return lambda: t.testing_only_borrow_while(view, lambda: None)

    for view in (array, array[2:5]):
        with pytest.raises(BaseException) as info:
            t.testing_only_borrow_while(array, borrow_again(view))
        assert str(info.value).endswith("already borrowed")
    # Disjoint halves may be borrowed together.
    assert t.testing_only_borrow_while(
        array[:4], lambda: t.testing_only_borrow_while(array[4:], lambda: 7)) == 7

    read_only = np.zeros(4, dtype=np.int32)
    read_only.flags.writeable = False
    with pytest.raises(BaseException) as info:
        t.testing_only_borrow_while(read_only, lambda: None)
    assert not isinstance(info.value, Exception)
    assert str(info.value).endswith("not writeable")
    # Failed calls give their borrows back.
    assert t.testing_only_active_borrows() == 0


def test_module_allocations_come_from_mimalloc_and_foreign_frees_are_safe():
    # The module's own blocks live in mimalloc's heap; a string built by the
    # shared C++ runtime is freed by the module without crashing.
    for _ in range(100):
        in_mimalloc, text = t.testing_only_allocation_probe()
        assert in_mimalloc is True
        assert text == "No such file or directory"
