// One node of the demonstration cluster: an Aedes broker on a loopback port whose emitter and persistence are
// the Redis shared by all nodes. Prints "listening PORT" once it accepts connections; exits on SIGTERM or SIGINT.
'use strict'
const path = require('path')
const { createRequire } = require('module')
const net = require('net')

const deps = createRequire(path.join(process.env.QUILLMARK_SCALE_DEPS || path.join(__dirname, '.deps'), 'x.js'))

function option (name, fallback) {
  const at = process.argv.indexOf('--' + name)
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback
}

const port = Number(option('port', '1883'))
const redisPort = Number(option('redis-port', '6379'))
const id = option('id', 'node-' + port)
const redis = { host: '127.0.0.1', port: redisPort }

async function main () {
  const { Aedes } = deps('aedes')
  const emitter = deps('mqemitter-redis')(redis)
  const persistence = deps('aedes-persistence-redis')(redis)
  // Without these handlers a lost Redis connection is an unhandled 'error' event and the node exits; with them
  // the node keeps its clients and the Redis client reconnects on its own.
  emitter.state.on('error', error => console.log('%s emitter: %s', id, error.message))
  if (typeof persistence.on === 'function') persistence.on('error', error => console.log('%s persistence: %s', id, error.message))
  const broker = await Aedes.createBroker({ id, mq: emitter, persistence })
  broker.on('clientError', (client, error) => console.log('%s client %s error: %s', id, client && client.id, error.message))
  broker.on('connectionError', (client, error) => console.log('%s connection error: %s', id, error.message))
  broker.on('client', client => console.log('%s client %s connected (protocol %s)', id, client.id, client.version))
  broker.on('subscribe', (subscriptions, client) => console.log('%s client %s subscribed %s', id, client && client.id,
    subscriptions.map(s => s.topic + ' ' + s.qos).join(', ')))
  broker.on('clientDisconnect', client => console.log('%s client %s disconnected', id, client.id))
  const server = net.createServer(broker.handle)
  server.listen(port, '127.0.0.1', () => console.log('listening %d', port))
  const stop = () => {
    server.close()
    broker.close(() => process.exit(0))
    setTimeout(() => process.exit(0), 2000).unref()
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

main().catch(error => {
  console.error('%s could not start: %s', id, error && error.stack)
  process.exit(1)
})
