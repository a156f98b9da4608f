#!/usr/bin/env bash
# The pins of the development tools: every tool requirements-dev.txt names
# is pinned in constraints.txt, at a version that meets what it asks and
# what pyproject.toml asks (the build requirement on scikit-build-core, the
# CMake and Ninja versions), the two files ask the same of
# scikit-build-core, and .venv holds exactly the pinned versions.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
cd "$ROOT"

"$PY" - <<'EOF'
import importlib.metadata
import sys
import tomllib

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

faults = []


def requirements(path):
    with open(path) as file:
        lines = (line.split("#", 1)[0].strip() for line in file)
        return [Requirement(line) for line in lines if line]


pins = {}
for pin in requirements("constraints.txt"):
    (specifier,) = pin.specifier
    if specifier.operator != "==":
        faults.append(f"constraints.txt: {pin} is not an exact version")
    pins[canonicalize_name(pin.name)] = specifier.version

with open("pyproject.toml", "rb") as file:
    pyproject = tomllib.load(file)
asked = {"requirements-dev.txt": requirements("requirements-dev.txt"),
         "pyproject.toml [build-system]": [Requirement(text) for text in
                                           pyproject["build-system"]["requires"]]}
build = pyproject["tool"]["scikit-build"]
asked["pyproject.toml [tool.scikit-build]"] = [Requirement("cmake" + build["cmake"]["version"]),
                                               Requirement("ninja" + build["ninja"]["version"])]
for source, wanted in asked.items():
    for requirement in wanted:
        name = canonicalize_name(requirement.name)
        if name not in pins:
            faults.append(f"{source}: {requirement.name} is not pinned in constraints.txt")
        elif not requirement.specifier.contains(pins[name], prereleases=True):
            faults.append(f"{source}: {requirement} is not met by the pin {pins[name]}")

def specifier_of(source, name):
    return {str(r.specifier) for r in asked[source] if canonicalize_name(r.name) == name}

build_requirement = specifier_of("pyproject.toml [build-system]", "scikit-build-core")
if build_requirement != specifier_of("requirements-dev.txt", "scikit-build-core"):
    faults.append(f"scikit-build-core: pyproject.toml asks {build_requirement}, requirements-dev.txt "
                  f"{specifier_of('requirements-dev.txt', 'scikit-build-core')}")

for name, version in pins.items():
    try:
        installed = importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        faults.append(f".venv: {name} is pinned but not installed")
        continue
    if installed != version:
        faults.append(f".venv: {name} {installed} installed, {version} pinned")

for fault in faults:
    print(fault, file=sys.stderr)
if faults:
    sys.exit(1)
print(f"{len(pins)} pins; the requirements of requirements-dev.txt and pyproject.toml met")
EOF
