"""The allocator tooling functions of quorvel._internal."""

import pytest

import quorvel._internal as internal


def test_purge_delay_is_an_int_and_collect_leaves_it_unchanged():
    before = internal.mimalloc_purge_delay()
    assert isinstance(before, int)
    assert internal.collect_allocator() is None
    assert internal.collect_allocator(False) is None
    assert internal.collect_allocator(force=True) is None
    assert internal.mimalloc_purge_delay() == before


def test_purge_decommits_is_off_after_import():
    assert internal.mimalloc_purge_decommits() is False


@pytest.mark.parametrize("fn", ["mimalloc_purge_delay", "mimalloc_purge_decommits"])
def test_no_argument_functions_refuse_arguments(fn):
    with pytest.raises(TypeError):
        getattr(internal, fn)(1)


@pytest.mark.parametrize("call, error, text", [
    (lambda: internal.collect_allocator(1), TypeError,
     "argument 'force': 'int' object cannot be converted to 'bool'"),
    (lambda: internal.collect_allocator(None), TypeError,
     "argument 'force': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: internal.collect_allocator(True, False), TypeError,
     "collect_allocator() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: internal.collect_allocator(forse=True), TypeError,
     "collect_allocator() got an unexpected keyword argument 'forse'"),
    (lambda: internal.collect_allocator(True, force=False), TypeError,
     "collect_allocator() got multiple values for argument 'force'"),
])
def test_collect_allocator_argument_refusals(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text


def test_collect_allocator_accepts_numpy_bool():
    import numpy as np
    assert internal.collect_allocator(np.bool_(False)) is None
