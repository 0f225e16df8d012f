"""The kvx Python package: the module and the library it loads, built with CMake.

    pip install --no-index --no-build-isolation .

installs into the active environment (a venv made with --system-site-packages finds Debian's
numpy). The version is the project's (CMakeLists.txt).
"""

import re
import sys
from pathlib import Path

from skbuild import setup

ROOT = Path(__file__).resolve().parent
VERSION = re.search(r"project\(kvx VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]

setup(
    name="kvx",
    version=VERSION,
    description="KVX project files from Python: meshes as numpy arrays",
    license="Proprietary",
    packages=["kvx"],
    package_dir={"": "python"},
    package_data={"kvx": ["py.typed"]},
    python_requires=">=3.9",
    install_requires=["numpy"],
    cmake_install_dir="python",
    cmake_args=[
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython3_EXECUTABLE={sys.executable}",
        "-DKVX_BUILD_TESTS=OFF",
        "-DKVX_BUILD_BENCH=OFF",
        "-DKVX_BUILD_FUZZ=OFF",
        "-DKVX_BUILD_TOOLS=OFF",
        "-DKVX_BUILD_PYTHON=ON",
    ],
)
