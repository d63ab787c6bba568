// Reads an Arrow IPC file or stream with the apache-arrow package (the
// independent Arrow reader) and prints its schema and rows as JSON.
// Input on stdin: {"file": path} or {"stream_hex": [message, ...]}.
const arrow = require('apache-arrow');
const fs = require('fs');

function plain(v) {
    if (v === null || v === undefined) return null;
    if (typeof v === 'bigint') return v.toString();
    if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
    if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
    // a list value: its child vector, iterated so that NULL elements stay null
    if (v instanceof arrow.Vector) return Array.from(v, plain);
    if (v instanceof Date) return v.toISOString();
    return v;
}

async function main() {
    let input = '';
    for await (const chunk of process.stdin) input += chunk;
    const req = JSON.parse(input);
    const bytes = req.file ? fs.readFileSync(req.file)
        : Buffer.concat(req.stream_hex.map((h) => Buffer.from(h, 'hex')));
    const reader = arrow.RecordBatchReader.from(bytes);
    reader.open();
    const fields = reader.schema.fields.map((f) => ({
        name: f.name, type: String(f.type), nullable: f.nullable,
        metadata: Object.fromEntries(f.metadata),
    }));
    const batches = [];
    for (const batch of reader) {
        const rows = [];
        for (let i = 0; i < batch.numRows; i++) {
            rows.push(batch.schema.fields.map((f, j) => plain(batch.getChildAt(j).get(i))));
        }
        batches.push(rows);
    }
    process.stdout.write(JSON.stringify({ fields, batches, isFile: reader.isFile() }));
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack || e));
    process.exit(1);
});
