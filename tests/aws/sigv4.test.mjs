// Our SigV4 signer beside @smithy/signature-v4: the same requests, the same
// credentials and time, and the Authorization headers must be equal.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';

const fakeBin = process.env.VEX_AWS_FAKE_BIN;

test('signatures equal those of @smithy/signature-v4', async () => {
  assert.ok(fakeBin, 'VEX_AWS_FAKE_BIN names the vex-aws-fake binary');
  const lines = execFileSync(fakeBin, ['sign'], { encoding: 'utf8' }).trim().split('\n');
  assert.ok(lines.length >= 4);
  for (const line of lines) {
    const c = JSON.parse(line);
    const credentials = { accessKeyId: c.accessKeyId, secretAccessKey: c.secret };
    if (c.sessionToken) credentials.sessionToken = c.sessionToken;
    const signer = new SignatureV4({ credentials, region: c.region, service: c.service, sha256: Sha256, applyChecksum: false });
    const headers = {};
    for (const [k, v] of Object.entries(c.headers)) {
      // The signer adds these itself from the credentials and the date.
      if (!['x-amz-date', 'x-amz-security-token'].includes(k.toLowerCase())) headers[k] = v;
    }
    const t = c.time;
    const signingDate = new Date(Date.UTC(+t.slice(0, 4), +t.slice(4, 6) - 1, +t.slice(6, 8),
      +t.slice(9, 11), +t.slice(11, 13), +t.slice(13, 15)));
    const signed = await signer.sign({
      method: c.method, protocol: 'https:', hostname: c.headers.Host, path: c.path,
      query: c.query, headers, body: c.body,
    }, { signingDate });
    assert.equal(signed.headers.authorization, c.authorization, c.name);
  }
});
