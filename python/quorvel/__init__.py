"""quorvel: constrain a language model's output to a grammar.

A thin package over the extension module ``_quorvel``: it re-exports the
module's public names and makes the tooling submodule importable as
``quorvel._internal``.
"""

import sys as _sys

import _quorvel
from _quorvel import *  # noqa: F401,F403  (the names listed in _quorvel.__all__)

_internal = _quorvel._internal
# The extension keeps `_internal` out of the interpreter's module table; the
# package registers it under its own name so `import quorvel._internal` works.
_sys.modules[__name__ + "._internal"] = _internal

__all__ = list(_quorvel.__all__)
