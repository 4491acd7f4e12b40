#!/usr/bin/python3
"""Writes data/github.json, the policy component's table of GitHub operations.

Reads GitHub's REST description and GraphQL schema from the npm packages
@octokit/openapi and @octokit/graphql-schema (installed with npm into any
folder outside the repository) and the fine-grained permission lists of
GitHub's documentation data.

    npm install --prefix /tmp/gh-data @octokit/openapi @octokit/graphql-schema
    libs/ruletide/data/generate.py /tmp/gh-data/node_modules \\
        ../shared/data/github/fine-grained-pat-permissions.json libs/ruletide/data/github.json

The output is committed, so a build needs neither npm nor the network.
"""
import collections
import json
import os
import re
import sys

API_HOST = "api.github.com"
METHODS = ("get", "post", "put", "patch", "delete")
NAME_RE = re.compile(r"^[A-Za-z0-9_-]+$")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def package_version(modules, name):
    return read_json(os.path.join(modules, name, "package.json"))["version"]


def docs_commit(permissions_path):
    # SOURCE.md beside the permission lists names the documentation commit.
    source = os.path.join(os.path.dirname(permissions_path), "SOURCE.md")
    with open(source, encoding="utf-8") as f:
        m = re.search(r"^Commit: ([0-9a-f]{40})", f.read(), re.M)
    if not m:
        sys.exit(f"{source}: no commit line")
    return m.group(1)


def permissions_version(permissions_path):
    with open(os.path.join(os.path.dirname(permissions_path), "SOURCE.md"), encoding="utf-8") as f:
        m = re.search(r"/data/([a-z]+-[0-9-]+)/", f.read())
    if not m:
        sys.exit("SOURCE.md: no permission data version in the path")
    return m.group(1)


def permission_index(perm):
    """(METHOD, path) -> [[name, level], ...] in the documentation's order, repeats kept."""
    index = collections.defaultdict(list)
    for name, group in perm.items():
        for entry in group["permissions"]:
            level = entry["access"]
            if level not in ("read", "write", "admin"):
                sys.exit(f"permission {name}: unknown level {level!r}")
            index[(entry["verb"].upper(), entry["requestPath"])].append([name, level])
    return index


def host_of(op, default):
    servers = op.get("servers")
    if not servers:
        return default
    url = servers[0]["url"]
    m = re.fullmatch(r"https://([a-z0-9.-]+)/?", url)
    if not m:
        sys.exit(f"{op['operationId']}: server {url!r} is not an https origin")
    return m.group(1)


def rest_rows(api, perm_index):
    components = api.get("components", {}).get("parameters", {})

    def resolve(p):
        if "$ref" in p:
            return components[p["$ref"].rsplit("/", 1)[1]]
        return p

    rows, seen_ids, seen_keys = [], set(), set()
    for path, item in api["paths"].items():
        if not path.startswith("/"):
            sys.exit(f"path {path!r} does not start with /")
        for name in re.findall(r"\{([^}]*)\}", path):
            if not NAME_RE.match(name):
                sys.exit(f"path {path!r}: parameter name {name!r}")
        for method in item:
            if method not in METHODS:
                if method in ("parameters", "summary", "description", "servers"):
                    continue
                sys.exit(f"{path}: method {method!r}")
            op = item[method]
            params = [resolve(p) for p in item.get("parameters", []) + op.get("parameters", [])]
            multi = []
            for p in params:
                if p.get("in") == "path" and p.get("x-multi-segment") and p["name"] not in multi:
                    multi.append(p["name"])
            upper = method.upper()
            row = {
                "id": op["operationId"],
                "method": upper,
                "host": host_of(op, API_HOST),
                "path": path,
                "category": op["x-github"]["category"],
                "access": "read" if upper == "GET" else "write",
                "permissions": perm_index.get((upper, path), []),
            }
            if multi:
                row["multi"] = multi
            key = (row["method"], row["host"], row["path"])
            if row["id"] in seen_ids or key in seen_keys:
                sys.exit(f"duplicate operation {row['id']} {key}")
            seen_ids.add(row["id"])
            seen_keys.add(key)
            rows.append(row)
    return rows


def named_type(t):
    while t.get("ofType"):
        t = t["ofType"]
    return t["name"]


# GitHub publishes no categories for GraphQL types and mutations; they follow
# from the words of the name, first matching rule wins. Words are compared
# with and without a plural "s".
CATEGORY_RULES = [
    ("discussions", [["Discussion"]]),
    ("sponsors", [["Sponsor"], ["Sponsorship"], ["Sponsorable"], ["Sponsors"]]),
    ("projects", [["Project", "V2"]]),
    ("projects-classic", [["Project"]]),
    ("enterprise-admin", [["Enterprise"]]),
    ("copilot", [["Copilot"]]),
    ("checks", [["Check", "Run"], ["Check", "Suite"], ["Check", "Annotation"], ["Check", "Step"]]),
    ("actions", [["Workflow"], ["Runner"], ["Actions"]]),
    ("deployments", [["Deployment"], ["Environment"]]),
    ("pulls", [["Pull"], ["Review"], ["Reviewer"]]),
    ("reactions", [["Reaction"], ["Reactable"], ["Reactor"]]),
    ("releases", [["Release"]]),
    ("packages", [["Package"]]),
    ("gists", [["Gist"]]),
    ("licenses", [["License"]]),
    ("migrations", [["Migration"]]),
    ("dependabot", [["Dependabot"]]),
    ("security-advisories", [["Security", "Advisory"], ["Security", "Vulnerability"], ["Cvss"], ["Cwe"]]),
    ("dependency-graph", [["Dependency"]]),
    ("deploy-keys", [["Deploy", "Key"]]),
    ("search", [["Search"]]),
    ("branches", [["Branch"], ["Ruleset"], ["Protection"]]),
    ("commits", [["Commit"], ["Status", "Context"]]),
    ("git", [["Ref"], ["Tree"], ["Blob"], ["Tag"], ["Git", "Object"], ["Git", "Actor"]]),
    ("issues", [["Issue"], ["Label"], ["Milestone"], ["Comment"], ["Timeline"]]),
    ("teams", [["Team"]]),
    ("orgs", [["Organization"], ["Org"]]),
    ("activity", [["Star"], ["Starred"], ["Stargazer"], ["Starrable"], ["Watch"], ["Subscription"],
                  ["Subscribable"], ["Notification"]]),
    ("users", [["User"], ["Actor"], ["Bot"], ["Mannequin"], ["Follower"], ["Following"], ["Follow"], ["Unfollow"],
               ["Email"]]),
    ("apps", [["App"], ["Marketplace"], ["Oauth"], ["Integration"]]),
    ("repos", [["Repository"], ["Repo"], ["Topic"], ["Language"], ["Fork"], ["Collaborator"]]),
    ("meta", [["Rate", "Limit"], ["Git", "Hub", "Metadata"], ["Code", "Of", "Conduct"], ["Node"]]),
]


def words_of(name):
    words = re.findall(r"[A-Z0-9][a-z0-9]*", name[:1].upper() + name[1:])
    forms = []
    for w in words:
        forms.append({w, w[:-1]} if w.endswith("s") and len(w) > 2 else {w})
    return forms


def category_of(name):
    forms = words_of(name)
    for category, patterns in CATEGORY_RULES:
        for pattern in patterns:
            for i in range(len(forms) - len(pattern) + 1):
                if all(pattern[j] in forms[i + j] for j in range(len(pattern))):
                    return category
    return None


def graphql_part(schema):
    s = schema["__schema"]
    query_name = s["queryType"]["name"]
    mutation_name = (s.get("mutationType") or {}).get("name")
    fields, types, unions, mutations = {}, {}, {}, {}
    for t in s["types"]:
        name, kind = t["name"], t["kind"]
        if name.startswith("__"):
            continue
        if kind in ("OBJECT", "INTERFACE"):
            fields[name] = {f["name"]: named_type(f["type"]) for f in (t["fields"] or [])}
        if kind == "UNION":
            unions[name] = sorted(p["name"] for p in t["possibleTypes"] or [])
        if kind in ("OBJECT", "INTERFACE", "UNION") and name not in (query_name, mutation_name):
            # Payloads and connection plumbing carry no category of their own.
            if not re.search(r"(Payload|Connection|Edge)$", name):
                category = category_of(name)
                if category:
                    types[name] = category
    if mutation_name:
        for m in fields.get(mutation_name, {}):
            mutations[m] = category_of(m) or "repos"
    if query_name != "Query" or (mutation_name and mutation_name != "Mutation"):
        sys.exit("the root types are not named Query and Mutation")
    return {
        "fields": {k: fields[k] for k in sorted(fields)},
        "types": {k: types[k] for k in sorted(types)},
        "mutations": {k: mutations[k] for k in sorted(mutations)},
        "unions": {k: unions[k] for k in sorted(unions)},
    }


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: generate.py NODE_MODULES PERMISSIONS_JSON OUTPUT")
    modules, permissions_path, output = sys.argv[1:]
    openapi_pkg = "@octokit/openapi"
    graphql_pkg = "@octokit/graphql-schema"
    api = read_json(os.path.join(modules, openapi_pkg, "generated", "api.github.com.json"))
    schema = read_json(os.path.join(modules, graphql_pkg, "schema.json"))
    perm = read_json(permissions_path)
    table = {
        "sources": {
            "rest_api_description": f"{openapi_pkg} {package_version(modules, openapi_pkg)}",
            "docs": f"{docs_commit(permissions_path)}, {graphql_pkg} {package_version(modules, graphql_pkg)}",
            "permissions_version": permissions_version(permissions_path),
            "openapi_version": api["info"]["version"],
        },
        "rest": rest_rows(api, permission_index(perm)),
        "graphql": graphql_part(schema),
    }
    text = json.dumps(table, indent=2, ensure_ascii=False) + "\n"
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
