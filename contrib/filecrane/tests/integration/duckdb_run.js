// Runs SQL statements in an in-memory DuckDB (the independent Parquet peer)
// and prints the rows of every statement as a JSON list. Input on stdin:
// {"statements": ["...", ...]}; every value of the result should be cast to
// VARCHAR (or be JSON) by the caller, so nothing is lost in transit.
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
    let input = '';
    for await (const chunk of process.stdin) input += chunk;
    const { statements } = JSON.parse(input);
    const db = await DuckDBInstance.create(':memory:');
    const con = await db.connect();
    const results = [];
    for (const sql of statements) {
        const reader = await con.runAndReadAll(sql);
        results.push(reader.getRowsJson());
    }
    process.stdout.write(JSON.stringify(results));
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack || e));
    process.exit(1);
});
