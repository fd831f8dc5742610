"""Checks the agent's tool schemas with python3-jsonschema.

Reads a JSON file {"tools": [{"name", "input_schema"}], "samples": [{"tool", "input"}]},
checks every schema against the JSON Schema meta-schema and prints one JSON line
per sample: {"index": i, "valid": bool, "error": text or null}. Exits 1 when a
schema is not a valid schema.
"""

import json
import sys

import jsonschema

validator_class = jsonschema.Draft202012Validator

with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)

schemas = {}
failed = False
for tool in data["tools"]:
    try:
        validator_class.check_schema(tool["input_schema"])
        jsonschema.Draft7Validator.check_schema(tool["input_schema"])
    except jsonschema.SchemaError as e:
        print(json.dumps({"schema_error": tool["name"], "error": e.message}))
        failed = True
    schemas[tool["name"]] = validator_class(tool["input_schema"])

for index, sample in enumerate(data["samples"]):
    errors = sorted(schemas[sample["tool"]].iter_errors(sample["input"]), key=lambda e: e.path)
    print(json.dumps({"index": index, "valid": not errors, "error": errors[0].message if errors else None}))

sys.exit(1 if failed else 0)
