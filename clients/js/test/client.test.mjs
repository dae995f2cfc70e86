// The TypeScript client against the real server: over TCP, over WebSocket through the
// gateway, both in one room, and the gateway's refusals. Then the client alone, over an
// in-memory transport where the test plays the server: how it settles its promises when
// the connection ends or the server refuses, and which reply answers which request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { connectTcp, connectWebSocket, encodeFrame, encodeIdentity, encodeRequest, FrameKind, FrameReader, LobbyClient } from '../dist/node.js';
import { freePort, startGateway, startLobby } from './support.mjs';

let lobby;
before(async () => { lobby = await startLobby({ gatewayLimits: { GatewayConnectionsPerAddress: 4 } }); });
after(async () => { await lobby.stop(); });

async function player(how, name) {
  const c = how === 'tcp' ? await connectTcp('127.0.0.1', lobby.port) : await connectWebSocket(lobby.wsUrl);
  await c.handshake({ id: name });
  const r = await c.login(name, 'pw', 'G1');
  assert.equal(r.data, 'LOGIN 성공');
  return c;
}

for (const [how, other] of [['tcp', 'tcp'], ['ws', 'ws'], ['tcp', 'ws']]) {
  test(`a room made over ${how}, entered over ${other}: chat and a game start`, async () => {
    const kim = await player(how, `kim-${how}${other}`);
    const lee = await player(other, `lee-${how}${other}`);
    try {
      const room = await kim.makeRoom('js room');
      assert.ok(room >= 100000000, String(room));
      const listed = await lee.roomList(-1);
      assert.ok(listed.some((r) => r.roomNo === String(room) && r.subect === 'jsroom'), JSON.stringify(listed));

      const usrIn = kim.waitFor('USRIN');
      assert.equal((await lee.enterRoom(room)).data, '방입장 성공');
      assert.equal((await usrIn).data, `플레이어입장:lee-${how}${other}`);

      const heard = kim.waitFor('USRMSGALL');
      await lee.say(room, 'lee: 안녕 kim');
      assert.equal((await heard).data, 'lee:안녕kim');

      const leeAsked = lee.waitFor('REQRDY');
      assert.equal((await kim.askReady(room)).data, '게임시작준비요청');
      assert.equal((await leeAsked).data, '게임시작준비요청');
      const starts = [kim.waitFor('STARTOK'), lee.waitFor('STARTOK')];
      await lee.report('READYOK');
      await kim.report('READYOK');
      for (const s of await Promise.all(starts)) assert.equal(s.data, '게임시작');
    } finally {
      kim.close();
      lee.close();
    }
  });
}

test('errors come back as replies, and the logout notice is read despite its capitals', async () => {
  const c = await connectTcp('127.0.0.1', lobby.port);
  await c.handshake();
  assert.equal((await c.request('USRLIST')).code, 'E016');
  await c.login('solo', 'pw', 'G1');
  await assert.rejects(c.makeRoom('x', { roomtype: 'BOTH' }), /MAKEROOM refused: E018/);
  const bye = await c.logout('solo');
  assert.deepEqual([bye.cmd, bye.code, bye.data], ['LOGOUT', 'E000', []]);
  await new Promise((resolve) => c.onClose(resolve));
  assert.ok(c.isClosed);
});

test('the gateway closes a WebSocket that sends text or a broken frame', async () => {
  for (const bad of ['text, not binary', encodeFrame(FrameKind.Data, new Uint8Array(10)).slice(0, 12)]) {
    const ws = new WebSocket(lobby.wsUrl);
    ws.binaryType = 'arraybuffer';
    await new Promise((r) => { ws.onopen = r; });
    const closed = new Promise((r) => { ws.onclose = (e) => r(e.code); });
    ws.send(bad);
    assert.equal(await closed, 1008);
  }
});

test('the gateway refuses WebSockets past its per-address bound, and admits again after', async () => {
  const open = [];
  for (let i = 0; i < 4; ++i) open.push(await connectWebSocket(lobby.wsUrl));
  await assert.rejects(connectWebSocket(lobby.wsUrl), /cannot connect/);
  assert.match(lobby.gatewayStderr(), /GatewayConnectionsPerAddress \(4\) reached/);
  open.pop().close();
  await new Promise((r) => setTimeout(r, 200));
  const again = await connectWebSocket(lobby.wsUrl);
  await again.handshake();
  for (const c of [...open, again]) c.close();
});

test('the gateway refuses a WebSocket that names the protocol of its own server side', async () => {
  // It would hold a WebSocket outside the per-address bound, with no server connection.
  const ws = new WebSocket(lobby.wsUrl, 'tessil-upstream');
  const outcome = await new Promise((r) => { ws.onopen = () => r('open'); ws.onerror = () => r('refused'); });
  ws.close();
  assert.equal(outcome, 'refused');
});

test('a connection the server ends reaches the browser as a normal close', async () => {
  const c = await connectWebSocket(lobby.wsUrl);
  await c.handshake();
  const why = new Promise((r) => c.onClose(r));
  c.send('LOGIN', { usrid: 'nopass' });  // answered, then the server closes the connection
  assert.equal(await why, 'closed (1000)');
});

test('the gateway closes a browser that stops reading once GatewayStallSeconds pass', async () => {
  const gateway = await startGateway(lobby.port, { gatewayLimits: { GatewayMaxPending: 65536, GatewayStallSeconds: 1 } });
  const talker = await player('tcp', 'talker');
  const sock = net.connect(gateway.gatewayPort, '127.0.0.1');
  try {
    await new Promise((r) => sock.once('connect', r));
    sock.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    const head = await new Promise((r) => sock.once('data', (d) => r(String(d))));
    assert.match(head, /^HTTP\/1\.1 101/);
    sock.pause();  // from here on the browser reads nothing
    const payload = Buffer.concat([
      encodeFrame(FrameKind.Handshake, encodeIdentity({ id: 'stall' })),
      encodeFrame(FrameKind.Data, encodeRequest({ cmd: 'LOGIN', usrid: 'stall', pass: 'pw', gcode: 'G1' })),
    ]);
    const mask = Buffer.from([1, 2, 3, 4]);
    const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
    sock.write(Buffer.concat([Buffer.from([0x82, 0x80 | 126, payload.length >> 8, payload.length & 255]), mask, masked]));
    for (let i = 0; i < 100; ++i) {
      const found = await talker.findUser('stall').catch(() => []);
      if (found.length > 0) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    // Far more than the kernel's buffers and GatewayMaxPending hold.
    const text = 'x'.repeat(4000);
    for (let i = 0; i < 2000; ++i) talker.send('USRMSG', { usrid: 'stall', mesg: text });
    const until = Date.now() + 10000;
    while (!/GatewayStallSeconds/.test(gateway.gatewayStderr()) && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.match(gateway.gatewayStderr(), /closing a WebSocket from 127\.0\.0\.1: its queue was not drained for GatewayStallSeconds \(1 s\)/);
  } finally {
    sock.destroy();
    talker.close();
    await gateway.stop();
  }
});


// Runs fn, then waits `settle` ms, and fails if any promise was rejected with no handler
// meanwhile (Node would end the process for it).
async function noUnhandledRejection(fn, settle) {
  const unhandled = [];
  const note = (e) => unhandled.push(e);
  process.on('unhandledRejection', note);
  try {
    await fn();
    await new Promise((r) => setTimeout(r, settle));
  } finally {
    process.off('unhandledRejection', note);
  }
  assert.deepEqual(unhandled.map((e) => String(e)), []);
}

// Fails unless the promise settles within ms; resolves with how it settled.
function settled(promise, ms = 2000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ late: true }), ms); });
  const outcome = promise.then((value) => ({ value }), (error) => ({ error }));
  return Promise.race([outcome, late]).finally(() => clearTimeout(timer)).then((o) => {
    assert.ok(!o.late, `still pending after ${ms} ms`);
    return o;
  });
}

// A frame carrying a reply or event as the server sends it.
function replyFrame(cmd, code, data) {
  const body = Buffer.from(Buffer.from(JSON.stringify({ cmd, code, data })).toString('base64'));
  return encodeFrame(FrameKind.Data, body);
}

// A client over an in-memory transport. `serve(frame)` gets each frame the client sends and
// returns the frames to send back; they arrive one at a time, each in its own turn of the
// event loop, as from a socket. `end()` closes the connection from the server's side.
function fakeClient(serve = () => []) {
  const reader = new FrameReader();
  const transport = {
    send(bytes) {
      for (const f of reader.feed(bytes)) {
        let delay = 0;
        for (const out of serve(f)) setTimeout(() => transport.onData(out), delay++);
      }
    },
    close() { transport.onClose('closed'); },
    onData() {},
    onClose() {},
  };
  const client = new LobbyClient(transport);
  client.timeoutMs = 300;
  return { client, end: (why = 'gone') => transport.onClose(why) };
}

function requestOf(frame) {
  return JSON.parse(Buffer.from(Buffer.from(frame.body).toString().slice(3), 'base64').toString());
}

test('a refused handshake rejects, and leaves no rejection behind once the AUTHOK wait ends', async () => {
  const c = await connectTcp('127.0.0.1', lobby.port);
  c.timeoutMs = 300;
  try {
    await noUnhandledRejection(async () => {
      await assert.rejects(c.handshake({ id: 'x'.repeat(300) }), /handshake refused: F/);
    }, 600);
  } finally {
    c.close();
  }
});

test('a connection that ends settles handshake() and heartbeat() at once', async () => {
  for (const [what, call] of [['handshake', (c) => c.handshake()], ['heartbeat', (c) => c.heartbeat()]]) {
    const { client, end } = fakeClient();
    client.timeoutMs = 60000;
    await noUnhandledRejection(async () => {
      const pending = call(client);
      end();
      const o = await settled(pending);
      assert.match(String(o.error), /connection closed: gone/, what);
    }, 100);
  }
});

test('a handshake or heartbeat the server never answers rejects after timeoutMs', async () => {
  for (const [what, call] of [['handshake', (c) => c.handshake()], ['heartbeat', (c) => c.heartbeat()]]) {
    const { client } = fakeClient();
    await noUnhandledRejection(async () => {
      const o = await settled(call(client));
      assert.match(String(o.error), /within 300 ms/, what);
    }, 400);
  }
});

test('heartbeat() through a gateway with no server behind it rejects when the gateway closes', async () => {
  const gateway = await startGateway(await freePort());
  try {
    const c = await connectWebSocket(gateway.wsUrl);
    const o = await settled(c.heartbeat(), 3000);
    assert.match(String(o.error), /connection closed/);
  } finally {
    await gateway.stop();
  }
});

// Another user's chat reaches you with the same cmd and E000 as your own request's reply:
// a request takes only its reply, and one waiting for chat gets the chat, whichever came
// first. A chat text loses its blanks, so it never equals the success text, which has one.
test('a chat request resolves with its own reply, not with the chat around it', async () => {
  const cases = [
    // [cmd, fields, what the server sends in order, the reply, chat waited for before the request]
    ['USRMSG', { usrid: 'nobodyHere', mesg: 'x' }, [['E000', 'hi0'], ['E020', '메시지 전송 불가']], 1, false],
    ['USRMSG', { usrid: 'lee', mesg: 'x' }, [['E000', '메시지발송완료'], ['E000', '메시지 발송완료']], 1, false],
    ['USRMSG', { usrid: 'lee', mesg: 'x' }, [['E000', '메시지 발송완료'], ['E000', 'hi']], 0, true],
    ['USRMSGALL', { roomNo: 1, mesg: 'x' }, [['E000', 'hello'], ['E000', '메시지 발송완료']], 1, false],
    ['USRMSGALL', { roomNo: 1, mesg: 'x' }, [['E000', '메시지발송완료'], ['E024', '방원만 발송가능합니다']], 1, false],
    ['USRMSGALL', { roomNo: 1, mesg: 'x' }, [['E000', '메시지 발송완료'], ['E000', 'hello']], 0, true],
    ['USRDEF', { roomNo: 1, mesg: 'x' }, [['E000', '1.메시지발송완료'], ['E000', '1.메시지 발송완료']], 1, false],
    ['USRDEF', { roomNo: 1, mesg: 'x' }, [['E000', '메시지 발송완료'], ['E000', '1.메시지 발송완료']], 1, false],
    ['USRDEF', { roomNo: 1, mesg: ' ' }, [['E020', '2.메시지 전송 불가'], ['E000', 'hey']], 0, true],
  ];
  for (const [cmd, fields, sends, replyAt, listenFirst] of cases) {
    const label = `${cmd} ${JSON.stringify(sends)}`;
    const { client } = fakeClient((f) => (f.kind === FrameKind.Data ? sends.map(([code, data]) => replyFrame(cmd, code, data)) : []));
    const early = listenFirst ? client.waitFor(cmd) : null;
    const reply = client.request(cmd, fields);
    const heard = early ?? client.waitFor(cmd);
    const [code, data] = sends[replyAt];
    const r = await reply;
    assert.deepEqual([r.cmd, r.code, r.data], [cmd, code, data], label);
    assert.equal((await heard).data, sends[1 - replyAt][1], label);
  }
});

test('chat from outside the room, refused with E024 and then E020, does not refuse the next chat', async () => {
  const { client } = fakeClient((f) => (requestOf(f).mesg === 'out'
    ? [replyFrame('USRMSGALL', 'E024', '방원만 발송가능합니다'), replyFrame('USRMSGALL', 'E020', '메시지 전송 불가')]
    : [replyFrame('USRMSGALL', 'E000', '메시지 발송완료')]));
  await assert.rejects(client.say(1, 'out'), /USRMSGALL refused: E024/);
  assert.equal((await client.say(1, 'in')).data, '메시지 발송완료');
});

test('a private message arriving while tell() waits does not answer it (real server)', async () => {
  const kim = await player('tcp', 'kim-tell');
  const lee = await player('tcp', 'lee-tell');
  try {
    for (let i = 0; i < 20; ++i) {
      const sent = lee.tell('kim-tell', `hi${i}`);
      await assert.rejects(kim.tell('nobodyHere', 'x'), /USRMSG refused: E020/, `try ${i}`);
      await sent;
    }
  } finally {
    kim.close();
    lee.close();
  }
});
