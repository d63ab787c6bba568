// The GraphQL reference implementation as an oracle: reads one JSON request
// on stdin and writes one JSON answer on stdout.
//   {"parse": [doc, ...]}            -> [{"ok": true, "tree": ...} | {"ok": false, "error": ...}]
//   {"sdl": text, "validate": [doc]} -> {"ok": bool, "error"?, "errors": [[message, ...], ...]}
// Trees use the shape of fieldtree_test_parse; numbers keep their raw text
// as {"$n": raw} and objects their field order as {"$o": [[key, value], ...]}.
const path = require('path');
const graphql = require(path.join(process.env.NODE_MODULES, 'graphql'));

function value(v) {
  switch (v.kind) {
    case 'IntValue': case 'FloatValue': return { $n: v.value };
    case 'StringValue': case 'EnumValue': return v.value;
    case 'BooleanValue': return v.value;
    case 'NullValue': return null;
    case 'ListValue': return v.values.map(value);
    case 'ObjectValue': return { $o: v.fields.map((f) => [f.name.value, value(f.value)]) };
    default: throw new Error('unexpected value kind ' + v.kind);
  }
}

function fields(set) {
  if (!set) return [];
  return set.selections.map((s) => {
    if (s.kind !== 'Field' || s.alias || (s.directives && s.directives.length)) throw new Error('not a plain field');
    return {
      name: s.name.value,
      args: (s.arguments || []).map((a) => ({ name: a.name.value, value: value(a.value) })),
      fields: fields(s.selectionSet),
    };
  });
}

function tree(doc) {
  const d = graphql.parse(doc);
  if (d.definitions.length !== 1 || d.definitions[0].kind !== 'OperationDefinition') throw new Error('not one operation');
  const op = d.definitions[0];
  if ((op.variableDefinitions || []).length || (op.directives || []).length) throw new Error('variables or directives');
  return { op: op.operation, name: op.name ? op.name.value : null, fields: fields(op.selectionSet) };
}

let input = '';
process.stdin.on('data', (c) => { input += c; });
process.stdin.on('end', () => {
  const req = JSON.parse(input);
  let out;
  if (req.parse) {
    out = req.parse.map((doc) => {
      try { return { ok: true, tree: tree(doc) }; } catch (e) { return { ok: false, error: String(e.message) }; }
    });
  } else {
    try {
      const schema = graphql.buildSchema(req.sdl);
      const schemaErrors = graphql.validateSchema(schema).map((e) => e.message);
      out = { ok: schemaErrors.length === 0, error: schemaErrors.join('; '),
              errors: (req.validate || []).map((q) => graphql.validate(schema, graphql.parse(q)).map((e) => e.message)) };
    } catch (e) {
      out = { ok: false, error: String(e.message), errors: [] };
    }
  }
  process.stdout.write(JSON.stringify(out));
});
