import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (import-time behaviour depends on
    the environment the module first sees). Returns the completed process."""

    def run(code, env_updates=None, env_removals=()):
        env = dict(os.environ)
        for name in env_removals:
            env.pop(name, None)
        env.update(env_updates or {})
        return subprocess.run([sys.executable, "-c", code], env=env,
                              capture_output=True, text=True, timeout=120)

    return run
