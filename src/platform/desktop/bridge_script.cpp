#include "platform/desktop/bridge_script.hpp"

#include <string_view>

namespace zentravo::platform {
namespace {

// The secrets stay in this closure. Page scripts reach only the frozen public object; the delivery entry
// answers only calls that carry the reply token, which appears nowhere but in the host's own snippets.
// Each load of the page runs the script afresh and draws a new page id, which every message and stream
// request carries and every reply and channel message names: numbers restart at 1 on each load, and a
// reply meant for the page before this one must never settle a call of this one.
// Everything the bridge calls later (JSON, postMessage, setTimeout) is captured before any page script
// runs, and the invoke key is joined into the message as text, so no patched prototype or toJSON ever
// sees it.
constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.zentravo;
  if (!port || Object.prototype.hasOwnProperty.call(window, '__ZENTRAVO_IPC__')) return;
  var KEY = '@KEY@';
  var TOKEN = '@TOKEN@';
  var ENTRY = '@ENTRY@';
  var post = port.postMessage.bind(port);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var defer = window.setTimeout.bind(window);
  var P = Promise;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var load = window.fetch.bind(window);
  var arrayBuffer = Response.prototype.arrayBuffer;
  var call = Function.prototype.call.bind(Function.prototype.call);
  var Bytes = Uint8Array;
  var View = DataView;
  var utf8 = new TextDecoder();
  var PAGE = (function () {
    var words = window.crypto.getRandomValues(new Uint32Array(4));
    var id = '';
    for (var i = 0; i < words.length; i++) id += ('0000000' + words[i].toString(16)).slice(-8);
    return id;
  })();
  var STREAM = '@STREAM@/' + PAGE;

  var nextCall = 1;
  var pending = Object.create(null);
  var nextListener = 1;
  var listeners = Object.create(null);
  var nextChannel = 1;
  var channels = Object.create(null);

  function report(error) {
    defer(function () { throw error; }, 0);
  }
  function text(error) {
    return error && typeof error.message === 'string' ? error.message : String(error);
  }

  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      if (typeof cmd !== 'string') {
        reject('the command name must be a string');
        return;
      }
      var body;
      try {
        body = stringify(args === undefined || args === null ? {} : args);
      } catch (error) {
        reject(text(error));
        return;
      }
      if (typeof body !== 'string' || body.charAt(0) !== '{') {
        reject('the arguments of ' + cmd + ' must be an object');
        return;
      }
      var id = nextCall++;
      pending[id] = { resolve: resolve, reject: reject };
      try {
        post('{"id":' + id + ',"page":"' + PAGE + '","cmd":' + stringify(cmd) + ',"args":' + body + ',"key":"' + KEY + '"}');
      } catch (error) {
        delete pending[id];
        reject(text(error));
      }
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') throw new TypeError('listen(event, handler)');
    var id = nextListener++;
    listeners[id] = { event: event, handler: handler };
    return id;
  }
  function unlisten(id) {
    delete listeners[id];
  }

  function channel(handler) {
    if (typeof handler !== 'function') throw new TypeError('channel(handler)');
    var id = nextChannel++;
    channels[id] = { handler: handler, next: 0, early: Object.create(null) };
    return id;
  }
  function closeChannel(id) {
    delete channels[id];
  }

  function reply(id, ok, json) {
    var call = pending[id];
    if (!call) return;
    delete pending[id];
    var value;
    try {
      value = parse(json);
    } catch (error) {
      call.reject(text(error));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  }
  // A reply whose bytes came beside it: they reach the caller as the value's member "bytes".
  function replyWithBytes(id, json, bytes) {
    var entry = pending[id];
    if (!entry) return;
    delete pending[id];
    var value;
    try {
      value = parse(json);
    } catch (error) {
      entry.reject(text(error));
      return;
    }
    if (value && typeof value === 'object') value.bytes = bytes;
    entry.resolve(value);
  }
  function emit(event, json) {
    var payload = parse(json);
    for (var id in listeners) {
      var listener = listeners[id];
      if (listener && listener.event === event) {
        try {
          listener.handler(payload);
        } catch (error) {
          report(error);
        }
      }
    }
  }
  // Messages may overtake each other on the way; each waits until all before it were handed over. A
  // message arrives as its value, boxed so that a message of null still counts as arrived.
  function message(id, index, value) {
    var target = channels[id];
    if (!target || index < target.next) return;
    target.early[index] = { value: value };
    while (channels[id] === target && target.early[target.next] !== undefined) {
      var next = target.early[target.next];
      delete target.early[target.next];
      target.next++;
      try {
        target.handler(next.value);
      } catch (error) {
        report(error);
      }
    }
  }

  // Messages with bytes come in the body of a request the page keeps open: each as its channel and index
  // (little-endian doubles), the lengths of its JSON and its bytes (little-endian 32-bit), the JSON, the
  // bytes, which reach the handler as the message's data.bytes. Channel 0 carries replies with bytes, each
  // under its call's id.
  function unpack(buffer) {
    var view = new View(buffer);
    var at = 0;
    while (at + 24 <= buffer.byteLength) {
      var id = view.getFloat64(at, true);
      var index = view.getFloat64(at + 8, true);
      var jsonLength = view.getUint32(at + 16, true);
      var bytesLength = view.getUint32(at + 20, true);
      at += 24;
      if (at + jsonLength + bytesLength > buffer.byteLength) throw new Error('a message with bytes arrived cut short');
      var json = utf8.decode(new Bytes(buffer, at, jsonLength));
      at += jsonLength;
      var bytes = new Bytes(buffer, at, bytesLength);
      at += bytesLength;
      if (id === 0) {
        replyWithBytes(index, json, bytes);
        continue;
      }
      var value = parse(json);
      if (value && typeof value.data === 'object' && value.data !== null) value.data.bytes = bytes;
      message(id, index, value);
    }
  }
  function pull() {
    load(STREAM, { cache: 'no-store' })
      .then(function (response) {
        if (!response.ok) throw new Error('the stream answered ' + response.status);
        return call(arrayBuffer, response);
      })
      .then(
        function (buffer) {
          pull();
          try {
            unpack(buffer);
          } catch (error) {
            report(error);
          }
        },
        function (error) {
          // A page being left cancels its request; a new one is asked for shortly, never in a tight loop.
          defer(pull, 200);
        },
      );
  }

  function deliver(token, kind, a, b, c, d) {
    if (token !== TOKEN) return;
    if (kind === 'e') emit(a, b);
    else if (a !== PAGE) return;
    else if (kind === 'r') reply(b, c, d);
    else if (kind === 'c') message(b, c, d);
  }

  pull();

  define(window, ENTRY, { value: freeze(deliver), writable: false, configurable: false, enumerable: false });
  define(window, '__ZENTRAVO_IPC__', {
    value: freeze({
      invoke: freeze(invoke),
      listen: freeze(listen),
      unlisten: freeze(unlisten),
      channel: freeze(channel),
      closeChannel: freeze(closeChannel),
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

void replace(std::string& text, std::string_view marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

std::string bridge_script(const BridgeSecrets& secrets, std::string_view stream_url) {
  std::string out(kTemplate);
  // The secrets are hex and the name is letters, digits and underscores, so they sit in quotes as they are.
  replace(out, "@KEY@", secrets.invoke_key);
  replace(out, "@TOKEN@", secrets.reply_token);
  replace(out, "@ENTRY@", secrets.internal_name);
  // The address is the application's origin, a fixed path and the hex token.
  replace(out, "@STREAM@", std::string(stream_url));
  return out;
}

}  // namespace zentravo::platform
