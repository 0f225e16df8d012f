"""Prints where this interpreter imports packages from under PREFIX, relative to PREFIX: the
first folder of its search path below PREFIX (on Debian, lib/python3.X/dist-packages for
/usr/local; in a venv, lib/python3.X/site-packages), else its platform library folder there.

    python3 site_dir.py PREFIX
"""

import os
import sys
import sysconfig

prefix = os.path.realpath(sys.argv[1])
for entry in sys.path:
    path = os.path.realpath(entry) if entry else ""
    if path.startswith(prefix + os.sep) and os.path.basename(path) in ("site-packages",
                                                                       "dist-packages"):
        print(os.path.relpath(path, prefix))
        break
else:
    platlib = sysconfig.get_path("platlib", "posix_prefix",
                                 vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(platlib, prefix))
