// The peer for the HTTP benchmark: the TypeScript SDK's Streamable HTTP server, stateless, with
// JSON replies, as the SDK's own stateless example builds it (a server and transport per request).
// Usage: node sdk_http_server.mjs <port>
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const port = Number(process.argv[2]);
http
  .createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    let message;
    try {
      message = JSON.parse(body);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const server = new McpServer({ name: 'sdk-peer', version: '1.0.0' });
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, message);
  })
  .listen(port, '127.0.0.1', () => console.error(`sdk peer on ${port}`));
