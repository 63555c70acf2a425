// Validates the OpenAPI document a running service serves (cls=openapi) with swagger-parser, then
// calls operations of the JSON endpoint with requests built from the document: the URL from its
// server, path and query parameters, the body from the request schema's properties; each reply is
// checked against the operation's reply schema.
//
// Usage: node check-openapi.js <service URL, e.g. http://127.0.0.1:8080/tessarin> <JSON of the people>
// Exits 0 when every check passed; prints the first failure otherwise.
'use strict';

const SwaggerParser = require('@apidevtools/swagger-parser');
const crypto = require('crypto');

function fail(text) {
  console.log('FAILED: ' + text);
  process.exit(1);
}

function expect(condition, text) {
  if (!condition) fail(text);
}

// Whether AValue fits ASchema (dereferenced): types, enumerations, required members, items.
function fits(value, schema, where) {
  if (schema.anyOf) {
    const problems = schema.anyOf.map((option) => fits(value, option, where)).filter((p) => p);
    return problems.length < schema.anyOf.length ? null : problems.join(' / ');
  }
  switch (schema.type) {
    case 'object': {
      if (typeof value !== 'object' || value === null || Array.isArray(value)) return where + ' is no object';
      for (const name of schema.required || []) if (!(name in value)) return where + '.' + name + ' missing';
      for (const [name, member] of Object.entries(value)) {
        const property = (schema.properties || {})[name];
        if (!property) return where + '.' + name + ' is not declared';
        const problem = fits(member, property, where + '.' + name);
        if (problem) return problem;
      }
      return null;
    }
    case 'array':
      if (!Array.isArray(value)) return where + ' is no array';
      for (let i = 0; i < value.length; ++i) {
        const problem = fits(value[i], schema.items, where + '[' + i + ']');
        if (problem) return problem;
      }
      return null;
    case 'integer':
      if (!Number.isInteger(value)) return where + ' is no integer';
      break;
    case 'number':
      if (typeof value !== 'number') return where + ' is no number';
      break;
    case 'string':
      if (typeof value !== 'string') return where + ' is no string';
      break;
    default:
      break;
  }
  if (schema.enum && !schema.enum.includes(value)) return where + ' = ' + JSON.stringify(value) + ' is not allowed';
  return null;
}

async function main() {
  const base = process.argv[2];
  const people = JSON.parse(process.argv[3]);
  const documentURL = base + '?cls=openapi';
  const response = await fetch(documentURL);
  expect(response.ok, 'the document is served: ' + response.status);
  const document = await response.json();

  // swagger-parser validates against the OpenAPI 3.0 schema and resolves every $ref.
  const api = await SwaggerParser.validate(JSON.parse(JSON.stringify(document)));
  console.log('OK: valid OpenAPI ' + api.openapi);

  const server = new URL(api.servers[0].url, documentURL);
  const operations = {};
  for (const [path, item] of Object.entries(api.paths))
    for (const [method, operation] of Object.entries(item)) operations[operation.operationId] = { path, method, operation };

  // The request of an operation, built from its description with the given member values.
  async function call(operationId, values) {
    const entry = operations[operationId];
    expect(entry, operationId + ' is described');
    const url = new URL(server.href.replace(/\/$/, '') + entry.path);
    for (const parameter of entry.operation.parameters) {
      expect(parameter.in === 'query' && parameter.schema.enum.length === 1, operationId + ': fixed query parameters');
      url.searchParams.set(parameter.name, parameter.schema.enum[0]);
    }
    const schema = entry.operation.requestBody.content['application/json'].schema;
    const body = {};
    for (const name of Object.keys(schema.properties)) if (name in values) body[name] = values[name];
    for (const name of Object.keys(values)) expect(name in schema.properties, operationId + ' declares ' + name);
    for (const name of schema.required || []) expect(name in body, operationId + ' gets its required ' + name);
    const problem = fits(body, schema, operationId + ' request');
    expect(!problem, problem);

    const reply = await fetch(url, { method: entry.method.toUpperCase(), body: JSON.stringify(body) });
    expect(reply.status === 200, operationId + ' answered ' + reply.status);
    const replySchema = reply.headers.get('content-type').startsWith('text/html')
      ? entry.operation.responses['200'].content['text/html'].schema
      : fail(operationId + ': unexpected content type ' + reply.headers.get('content-type'));
    const text = await reply.text();
    const result = JSON.parse(text);
    const replyProblem = fits(result, replySchema, operationId + ' reply');
    expect(!replyProblem, replyProblem + ' in ' + text);
    return result;
  }

  const object = '{' + crypto.randomUUID().toUpperCase() + '}';
  const session = { SessionID: people.AnnSession };
  let result = await call('GrantAccessToUser', {
    ...session, Objects: [object], ObjectType: 'Doc', UserGUID: people.Bob, AccessRights: 5 });
  expect(Object.keys(result).length === 0, 'a grant answers {}: ' + JSON.stringify(result));

  result = await call('CheckAccessRights', { ...session, ObjectGUID: object, TrusteeGUID: people.Bob, AccessRights: 5 });
  expect(result.CheckResult === 1, 'Bob holds 5: ' + JSON.stringify(result));

  result = await call('GetAccessList', { ...session, ObjectGUID: object });
  const records = result.QueryResult.Records;
  expect(records.length === 1 && records[0].TrusteeGUID === people.Bob && records[0].AccessRights === 5 &&
         records[0].TrusteeType === 1, 'GetAccessList: ' + JSON.stringify(result));
  const trusteeType = api.components.schemas.TACLTrusteeType;
  expect(trusteeType['x-enum-varnames'][records[0].TrusteeType] === 'ttUser', 'the enumeration names its ordinal');

  result = await call('CheckAccessRightsList', {
    ...session, ObjectGUIDs: [object], TrusteeGUIDs: [people.Bob], AccessRights: 4 });
  expect(result.ListCheckResult === 1 && result.ChecksResult[0].AccessGranted === 1,
         'CheckAccessRightsList: ' + JSON.stringify(result));

  // A refusal is the JSON error object the document describes.
  result = await call('CheckAccessRights', { ObjectGUID: object, TrusteeGUID: people.Bob, AccessRights: 5, SessionID: '' });
  expect(result.__errorcode__ === '101', 'an empty session is refused with 101: ' + JSON.stringify(result));
  console.log('OK: calls built from the document answered');
}

main().catch((error) => fail(error && error.stack ? error.stack : String(error)));
