"""python -m audiolib_automation: what is registered, and whether it can be made.

Exit status 0 when every registered class can be created, 1 otherwise.
"""

from __future__ import annotations

import sys

from . import __version__
from ._registry import Registry, RegistryError, registry_path
from ._runtime import AutomationError, runtime_location
from .dispatch import Dispatch


def main() -> int:
    path = registry_path()
    print("audiolib_automation %s" % __version__)
    print("registry: %s" % path)
    try:
        classes = Registry.read(path).classes()
    except RegistryError as e:
        print("cannot read the registry: %s" % e)
        return 1
    if not classes:
        print("no classes are registered: run audiolib register")
        return 1
    try:
        where, origin = runtime_location()
        print("C interface: %s (from %s)" % (where, origin))
    except AutomationError as e:
        print(e)
        return 1
    width = max(len(c.name) for c in classes)
    ok = True
    for c in classes:
        try:
            Dispatch(c.name).release()
            status = "creation works"
        except AutomationError as e:
            status = "cannot be created: %s" % e
            ok = False
        print("%-*s  %s  (%s)  %s" % (width, c.name, c.description, c.module or "no module", status))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
