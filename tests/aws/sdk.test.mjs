// The DynamoDB fake's answers parsed by the AWS SDK for JavaScript: the fake
// must be shaped as AWS documents it, so that what the sidecar is tested
// against is what the service sends.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { createInterface } from 'node:readline';
import {
  DynamoDBClient, ListTablesCommand, DescribeTableCommand, ExecuteStatementCommand,
  ExecuteTransactionCommand, ResourceNotFoundException,
} from '@aws-sdk/client-dynamodb';
import { NodeHttpHandler } from '@smithy/node-http-handler';

const fakeBin = process.env.VEX_AWS_FAKE_BIN;

async function startFake(items = 45, pageSize = 20) {
  const child = spawn(fakeBin, ['serve', String(items), String(pageSize)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('error', reject);
  });
  const info = JSON.parse(first);
  const client = new DynamoDBClient({
    region: 'eu-west-1',
    endpoint: info.url,
    credentials: { accessKeyId: info.accessKeyId, secretAccessKey: info.secret },
    requestHandler: new NodeHttpHandler({ httpsAgent: new https.Agent({ ca: readFileSync(info.ca) }) }),
    maxAttempts: 1,
  });
  return { child, client, stop: () => { client.destroy(); child.stdin.end(); } };
}

test('the SDK parses every answer of the fake', async () => {
  assert.ok(fakeBin, 'VEX_AWS_FAKE_BIN names the vex-aws-fake binary');
  const { client, stop } = await startFake();
  try {
    const first = await client.send(new ListTablesCommand({}));
    assert.deepEqual(first.TableNames, ['Albums']);
    assert.equal(first.LastEvaluatedTableName, 'Albums');
    const second = await client.send(new ListTablesCommand({ ExclusiveStartTableName: 'Albums' }));
    assert.deepEqual(second.TableNames, ['Music']);
    assert.equal(second.LastEvaluatedTableName, undefined);

    const d = await client.send(new DescribeTableCommand({ TableName: 'Music' }));
    assert.equal(d.Table.TableName, 'Music');
    assert.deepEqual(d.Table.KeySchema.map((k) => k.KeyType), ['HASH', 'RANGE']);
    assert.equal(d.Table.GlobalSecondaryIndexes[0].IndexName, 'byTitle');
    assert.ok(d.Table.CreationDateTime instanceof Date);

    const page = await client.send(new ExecuteStatementCommand({ Statement: 'SELECT * FROM "Music"', Limit: 20 }));
    assert.equal(page.Items.length, 20);
    assert.equal(page.NextToken, '20');
    assert.deepEqual(page.Items[1].sk, { N: '1' });
    assert.deepEqual(page.Items[1].tags, { SS: ['a', 'b'] });
    assert.deepEqual(page.Items[1].meta.M.live, { BOOL: false });
    const rest = await client.send(new ExecuteStatementCommand({ Statement: 'SELECT * FROM "Music"', NextToken: page.NextToken }));
    assert.equal(rest.Items.length, 20);
    const end = await client.send(new ExecuteStatementCommand({ Statement: 'SELECT * FROM "Music"', NextToken: rest.NextToken }));
    assert.equal(end.Items.length, 5);
    assert.equal(end.NextToken, undefined);

    await client.send(new ExecuteTransactionCommand({
      TransactStatements: [{ Statement: "INSERT INTO \"Music\" VALUE {'pk':'a','sk':1}" },
        { Statement: "DELETE FROM \"Music\" WHERE pk='b' AND sk=2" }],
    }));

    await assert.rejects(client.send(new DescribeTableCommand({ TableName: 'Nope' })), (err) => {
      assert.ok(err instanceof ResourceNotFoundException);
      assert.equal(err.name, 'ResourceNotFoundException');
      assert.equal(err.message, 'Requested resource not found');
      assert.equal(err.$metadata.httpStatusCode, 400);
      return true;
    });
  } finally {
    stop();
  }
});
