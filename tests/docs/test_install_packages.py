"""The packages docs/install-deploy.md names give the built program every library it links against.

    python3 test_install_packages.py PROGRAM
"""

import re
import subprocess
import sys
import unittest

import user_texts

PAGE = user_texts.ROOT / "docs" / "install-deploy.md"
PROGRAM = None


def listed_packages():
    match = re.search(r"^\s+apt-get install ([^\n]+)$", PAGE.read_text(), re.M)
    if not match:
        raise AssertionError(f"{PAGE} gives no apt-get install line")
    return match.group(1).split()


def installed_dependencies():
    """Each installed package's dependencies, alternatives and versions left out."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Pre-Depends}, ${Depends}\n"],
                         capture_output=True, text=True, check=True).stdout
    graph = {}
    for line in out.splitlines():
        name, _, depends = line.partition("\t")
        graph[name] = {re.split(r"[\s(:]", d.strip())[0] for part in depends.split(",")
                       for d in part.split("|") if d.strip()}
    return graph


def closure(roots, graph):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(graph.get(name, ()))
    return seen


def needed_libraries(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def package_of(library, cache):
    for line in cache.splitlines():
        if line.strip().startswith(library + " ") and "x86-64" in line:
            path = line.split("=>")[1].strip()
            found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            if found.returncode != 0:  # the merged /usr: dpkg knows the /usr/lib name
                found = subprocess.run(["dpkg", "-S", "/usr" + path], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":")[0]
    raise AssertionError(f"no package holds {library}")


class InstallPackagesTest(unittest.TestCase):
    def test_listed_packages_provide_every_linked_library(self):
        graph = installed_dependencies()
        listed = listed_packages()
        for package in listed:
            self.assertIn(package, graph, f"{package} is named on the page but is no package of this system")
        provided = closure(listed, graph)
        # What every Debian system has (Priority: required) needs no naming.
        base = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Priority}\n"], capture_output=True,
                              text=True, check=True).stdout
        provided |= {line.split()[0] for line in base.splitlines() if line.endswith(" required")}
        provided = closure(provided, graph)
        cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
        for library in needed_libraries(PROGRAM):
            package = package_of(library, cache)
            self.assertTrue(package in provided, f"{library} comes from {package}, which no package the page names needs")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
