-- The native helpers under the prelude: UTF-8, Base64, digests, randomness
-- and console output (shown here at NOTICE).
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS edgescript;
SET edgescript.console_level = notice;
SET client_min_messages = notice;

CREATE FUNCTION utf8_dec(b int[], fatal bool DEFAULT false, bom bool DEFAULT false) RETURNS text LANGUAGE js AS $$
try {
    const s = new TextDecoder('utf-8', {fatal, ignoreBOM: bom}).decode(new Uint8Array(b));
    return Array.from(s, (c) => 'U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')).join(' ');
} catch (e) { return e.name + ': ' + e.message }
$$;
SELECT b, utf8_dec(b), utf8_dec(b, true) AS fatal FROM (VALUES
    ('{239,187,191}'::int[]), ('{97,226,130,65}'), ('{240,159,152,65}'), ('{128,128}'), ('{237,160,128}'),
    ('{240,159,152,128}'), ('{}')
) AS t(b);
SELECT utf8_dec('{239,187,191}', false, true) AS kept_bom;

CREATE FUNCTION enc(s text) RETURNS int[] LANGUAGE js AS $$ return Array.from(new TextEncoder().encode(eval(s))) $$;
SELECT enc($$'a\uD800b'$$) AS lone_surrogate, enc($$'\uD83D\uDE00'$$) AS pair;

CREATE FUNCTION misc() RETURNS jsonb LANGUAGE js AS $$
const out = {};
try { await crypto.subtle.digest('MD5', new Uint8Array(1)) } catch (e) { out.md5 = e.name }
out.sha256 = [...new Uint8Array(await crypto.subtle.digest('sha256', new Uint8Array(0)))].slice(0, 4);
try { crypto.getRandomValues(new Uint8Array(65537)) } catch (e) { out.quota = e.name }
try { crypto.getRandomValues(new Float64Array(2)) } catch (e) { out.float = e.message }
try { new TextDecoder('latin1') } catch (e) { out.latin1 = e.name + ': ' + e.message }
out.utf8label = new TextDecoder(' UTF8 ').encoding;
out.encodeInto = new TextEncoder().encodeInto('ab\u{1F600}', new Uint8Array(5));
return out;
$$;
SELECT misc();

DO LANGUAGE js $$
console.log('%d%%', 5);
console.log('%s');
console.log('a', {b: [1, 'x']});
console.log('%s and %j', 'str', {k: 1}, 'extra', 7n);
console.info(new Map([[1, 'a']]), new Set([2]), new Uint8Array([1, 2]));
console.warn('careful', null, undefined);
console.error(new URL('http://h/p'));
console.assert(1 === 2, 'math', 'broke');
console.assert(true, 'not shown');
console.count(); console.count(); console.count('x'); console.countReset(); console.count();
console.debug('never shown at notice');
const o = {}; o.self = o; console.log(o);
console.log([]);
$$;
