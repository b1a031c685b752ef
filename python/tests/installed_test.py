"""The client installed as a user installs it: a fresh virtual environment,
pip install from the tree (offline), ``audiolib register`` into a temporary
registry, then installed_scenario.py with nothing set but $AUDIOLIB_REGISTRY.

usage: installed_test.py AUDIOLIB_PROGRAM PACKAGE_FOLDER SAMPLES_FOLDER

Needs a Python with venv and ensurepip, and setuptools in its own site
packages (Debian: python3-venv, python3-setuptools; scripts/setup installs
them). The package is copied first, so the build leaves nothing in the tree.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(what, args, **kw):
    print("$ " + " ".join(args), flush=True)
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    print(done.stdout, end="", flush=True)
    if done.returncode != 0:
        sys.exit("%s failed (exit status %d)" % (what, done.returncode))
    return done.stdout


def main():
    audiolib, package, samples = (os.path.abspath(a) for a in sys.argv[1:4])
    for module in ("venv", "ensurepip", "setuptools"):
        try:
            __import__(module)
        except ImportError:
            sys.exit("%s lacks %s: run scripts/setup (python3-venv, python3-setuptools)" % (sys.executable, module))

    with tempfile.TemporaryDirectory(prefix="audiolib-venv-") as tmp:
        venv = os.path.join(tmp, "venv")
        source = os.path.join(tmp, "source")
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        shutil.copytree(package, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
        # Debian's setuptools and wheel come in through the system site
        # packages, so the build needs no network.
        run("making the virtual environment", [sys.executable, "-m", "venv", "--system-site-packages", venv])
        python = os.path.join(venv, "bin", "python")
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
        env.pop("PYTHONPATH", None)
        run("pip install", [python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-q", source],
            env=env, cwd=tmp)

        registry = os.path.join(tmp, "config", "registry")
        user = {"AUDIOLIB_REGISTRY": registry}
        reg_env = {k: v for k, v in os.environ.items() if not k.startswith("AUDIOLIB_")}
        reg_env.update(user)
        run("audiolib register", [audiolib, "register"], env=reg_env)

        listing = run("python -m audiolib_automation", [python, "-m", "audiolib_automation"], env=user, cwd=work)
        if "TarnAudioLibrary2.AudioLibrary2" not in listing or "cannot be created" in listing:
            sys.exit("python -m audiolib_automation does not list a working library class")
        out = run("the scenario", [python, os.path.join(HERE, "installed_scenario.py"), samples, work],
                  env=user, cwd=work)
        if "package: " not in out or venv not in out.split("package: ", 1)[1].split("\n", 1)[0]:
            sys.exit("the scenario did not use the installed package")


if __name__ == "__main__":
    main()
