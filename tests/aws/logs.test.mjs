// The CloudWatch Logs fake's answers parsed by the AWS SDK for JavaScript:
// the fake the engine is tested against must be shaped as the service sends
// its answers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { createInterface } from 'node:readline';
import {
  CloudWatchLogsClient, DescribeLogGroupsCommand, StartQueryCommand, GetQueryResultsCommand,
  StopQueryCommand, MalformedQueryException, ResourceNotFoundException,
} from '@aws-sdk/client-cloudwatch-logs';
import { NodeHttpHandler } from '@smithy/node-http-handler';

const fakeBin = process.env.VEX_AWS_FAKE_BIN;

async function startFake() {
  const child = spawn(fakeBin, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('error', reject);
  });
  const info = JSON.parse(first);
  const client = new CloudWatchLogsClient({
    region: 'eu-west-1',
    endpoint: info.url,
    credentials: { accessKeyId: info.accessKeyId, secretAccessKey: info.secret },
    requestHandler: new NodeHttpHandler({ httpsAgent: new https.Agent({ ca: readFileSync(info.ca) }) }),
    maxAttempts: 1,
  });
  return { client, stop: () => { client.destroy(); child.stdin.end(); } };
}

test('the SDK parses every answer of the Logs fake', async () => {
  assert.ok(fakeBin, 'VEX_AWS_FAKE_BIN names the vex-aws-fake binary');
  const { client, stop } = await startFake();
  try {
    const names = [];
    let nextToken;
    let calls = 0;
    do {
      const page = await client.send(new DescribeLogGroupsCommand({ limit: 50, nextToken }));
      names.push(...page.logGroups.map((g) => g.logGroupName));
      assert.equal(typeof page.logGroups[0].creationTime, 'number');
      nextToken = page.nextToken;
      calls += 1;
    } while (nextToken);
    assert.equal(calls, 3);
    assert.equal(names.length, 120);
    assert.equal(names[0], '/aws/lambda/fn-119');

    const start = await client.send(new StartQueryCommand({
      logGroupIdentifiers: ['/aws/lambda/fn-001'], startTime: 1769940000, endTime: 1769943600,
      queryString: 'fields @timestamp, @message, total, note', queryLanguage: 'CWLI', limit: 10,
    }));
    assert.match(start.queryId, /^q-\d+$/);
    const statuses = [];
    let answer;
    do {
      answer = await client.send(new GetQueryResultsCommand({ queryId: start.queryId }));
      statuses.push(answer.status);
    } while (answer.status !== 'Complete');
    assert.deepEqual(statuses, ['Scheduled', 'Running', 'Complete']);
    assert.equal(answer.statistics.recordsMatched, 3);
    assert.equal(answer.results.length, 2);
    assert.deepEqual(answer.results[1].find((f) => f.field === 'note'), { field: 'note', value: 'slow' });
    assert.ok(answer.results[0].some((f) => f.field === '@ptr'));
    const rest = await client.send(new GetQueryResultsCommand({ queryId: start.queryId, nextToken: answer.nextToken }));
    assert.equal(rest.results.length, 1);
    assert.equal(rest.nextToken, undefined);
    assert.deepEqual(rest.results[0].find((f) => f.field === 'total'), { field: 'total', value: '-3e2' });

    const stopped = await client.send(new StopQueryCommand({ queryId: start.queryId }));
    assert.equal(stopped.success, true);

    await assert.rejects(client.send(new StopQueryCommand({ queryId: 'q-nope' })), (err) => {
      assert.ok(err instanceof ResourceNotFoundException);
      assert.equal(err.message, 'the query q-nope was not found');
      return true;
    });
    await assert.rejects(client.send(new StartQueryCommand({
      logGroupIdentifiers: ['/a'], startTime: 1, endTime: 2, queryString: 'fields no_such_field(x)',
    })), (err) => {
      assert.ok(err instanceof MalformedQueryException);
      assert.equal(err.$metadata.httpStatusCode, 400);
      return true;
    });
  } finally {
    stop();
  }
});
