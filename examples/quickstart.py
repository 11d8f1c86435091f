"""quorvel quick start.

The main job of quorvel is: compile a grammar against a model vocabulary into
a Constraint, then, at every decoding step, fill the mask of allowed tokens
and commit the token the model chose. This build does not yet have the
grammar compiler, so the example shows what exists so far and says so.
"""

import _quorvel
import quorvel
import quorvel._internal as internal

print("quorvel is importable; public names so far:", quorvel.__all__)

missing = [name for name in ("Grammar", "Vocab", "Constraint", "ConstraintState")
           if not hasattr(quorvel, name)]
if missing:
    print("Not built yet:", ", ".join(missing) + ".")
    print("Compiling a grammar, filling masks and committing tokens arrive with them;")
    print("until then this example shows the module's start-up state, and")
    print("scripts/example goes on with the grammar front end (C++).")

print("allocator: purge delay =", internal.mimalloc_purge_delay(), "ms,",
      "purge decommits =", internal.mimalloc_purge_decommits())
internal.collect_allocator()
print("allocator collected; tooling functions:", internal.__all__)
print(_quorvel._internal.__doc__)
