// The independent side of the interoperability tests: @noble/post-quantum.
// Reads a JSON list of operations on stdin (byte strings in hex) and writes
// a JSON list of results.
import path from "node:path";
import { pathToFileURL } from "node:url";

const root = process.argv[2];
const load = (m) => import(pathToFileURL(path.join(root, "@noble/post-quantum", m)).href);
const { ml_kem512, ml_kem768, ml_kem1024 } = await load("ml-kem.js");
const { ml_dsa44, ml_dsa65, ml_dsa87 } = await load("ml-dsa.js");
const { ml_kem768_x25519 } = await load("hybrid.js");

const kem = { "ML-KEM-512": ml_kem512, "ML-KEM-768": ml_kem768, "ML-KEM-1024": ml_kem1024,
              "X25519-ML-KEM-768": ml_kem768_x25519 };
const dsa = { "ML-DSA-44": ml_dsa44, "ML-DSA-65": ml_dsa65, "ML-DSA-87": ml_dsa87 };
const hex = (b) => Buffer.from(b).toString("hex");
const bin = (h) => new Uint8Array(Buffer.from(h, "hex"));

let input = "";
for await (const chunk of process.stdin) input += chunk;
const out = [];
for (const op of JSON.parse(input)) {
  switch (op.op) {
    case "encapsulate": {
      const { cipherText, sharedSecret } = kem[op.alg].encapsulate(bin(op.pub));
      out.push({ ct: hex(cipherText), ss: hex(sharedSecret) });
      break;
    }
    case "decapsulate":
      out.push({ ss: hex(kem[op.alg].decapsulate(bin(op.ct), bin(op.priv))) });
      break;
    case "keygen": {
      const { publicKey, secretKey } = dsa[op.alg].keygen();
      out.push({ pub: hex(publicKey), priv: hex(secretKey) });
      break;
    }
    case "sign":
      out.push({ sig: hex(dsa[op.alg].sign(bin(op.msg), bin(op.priv))) });
      break;
    case "verify":
      out.push({ ok: dsa[op.alg].verify(bin(op.sig), bin(op.msg), bin(op.pub)) });
      break;
    default:
      throw new Error("unknown op " + op.op);
  }
}
process.stdout.write(JSON.stringify(out));
