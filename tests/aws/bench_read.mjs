// The AWS SDK for JavaScript side of bench/dynamodb_bench: reads every item
// of the fake's table with ExecuteStatement pages of 1,000 and prints the
// count. Arguments: url, CA file, access key id, secret.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { DynamoDBClient, ExecuteStatementCommand } from '@aws-sdk/client-dynamodb';
import { NodeHttpHandler } from '@smithy/node-http-handler';

const [url, ca, accessKeyId, secretAccessKey] = process.argv.slice(2);
const client = new DynamoDBClient({
  region: 'eu-west-1',
  endpoint: url,
  credentials: { accessKeyId, secretAccessKey },
  requestHandler: new NodeHttpHandler({ httpsAgent: new https.Agent({ ca: readFileSync(ca), keepAlive: true }) }),
});
let count = 0;
let NextToken;
do {
  const page = await client.send(new ExecuteStatementCommand({ Statement: 'SELECT * FROM "Music"', Limit: 1000, NextToken }));
  count += page.Items.length;
  NextToken = page.NextToken;
} while (NextToken);
client.destroy();
process.stdout.write(`${count}\n`);
