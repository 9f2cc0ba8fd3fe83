"""The wheel's tag follows what it holds. Without a copy of the library in
src/sessionlink/ the package is pure Python (py3-none-any). With one
(libsessionlink.so* or sessionlink.dll, see README.md) the wheel holds a
binary for one platform and says so: py3-none-<platform>, still for every
Python 3, since the binding loads the library with ctypes and uses no
Python ABI."""
import glob
import os

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def bundles_library() -> bool:
    folder = os.path.join(HERE, "src", "sessionlink")
    return bool(glob.glob(os.path.join(folder, "libsessionlink.so*")) or
                glob.glob(os.path.join(folder, "sessionlink.dll")))


commands = {}
try:
    from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = not bundles_library()

        def get_tag(self):
            python, abi, platform = super().get_tag()
            if self.root_is_pure:
                return python, abi, platform
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel
except ImportError:  # no wheel: pip installs without building one
    pass

setup(cmdclass=commands)
