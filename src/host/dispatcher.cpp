/*
 * Turns a page call into an operation run on a worker and a reply. dispatch checks the call's form
 * on the calling thread and answers refusals there; a call that passes goes to run, which makes an
 * Answer of the handler's result, error or exception. The destructor goes through close, because
 * the queued tasks hold a pointer to this object.
 */
#include "host/dispatcher.h"

#include <exception>
#include <optional>
#include <utility>

#include "util/text.h"

namespace tw::host {

namespace {

constexpr size_t kLoggedNameBytes = 64;
// The page calls in bursts (a screen asks for several views at once); more threads than this
// waiting would only hold memory.
constexpr size_t kWaitingWorkers = 4;

Error errBadCall() {
  return Error("неверный вызов: ожидается объект с именем операции и списком аргументов");
}
Error errClosing() {
  return Error("программа завершается");
}

}  // namespace

std::string LoggedName(std::string_view name) {
  // The cut may fall inside a multibyte character, so the repair comes after it.
  std::string out = repairUtf8(name.substr(0, kLoggedNameBytes));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

Dispatcher::Dispatcher(const Operations& ops, LogFn log)
    : ops_(ops), log_(std::move(log)), tasks_(kWaitingWorkers) {}

Dispatcher::~Dispatcher() {
  close();
}

void Dispatcher::close() {
  // Set before the wait, so that calls arriving meanwhile are refused.
  closed_ = true;
  tasks_.cancel();
  tasks_.wait();
}

void Dispatcher::refuse(std::string_view name, std::string_view why, const Error& e,
                        const Reply& reply) {
  if (log_) log_("вызов " + LoggedName(name) + " отклонён: " + std::string(why));
  reply(Answer{false, {}, e.text()});
}

void Dispatcher::dispatch(const ojson::Value& call, Reply reply) {
  const ojson::Value* name = call.isObject() ? ojson::Find(call.asObject(), "name") : nullptr;
  if (!name || !name->isString()) return refuse("?", "не вызов", errBadCall(), reply);
  const std::string& op = name->asString();
  if (closed_) return refuse(op, "программа завершается", errClosing(), reply);
  const Handler* handler = ops_.find(op);
  if (!handler) return refuse(op, "неизвестная операция", errUnknownOperation(op), reply);
  const ojson::Value* args = ojson::Find(call.asObject(), "args");
  if (args && !args->isArray())
    return refuse(op, "аргументы не списком", errBadArguments(op), reply);
  // A call without "args" counts as one with an empty list.
  Args list = args ? args->asArray() : Args{};
  // The name is captured as a copy, since op refers into call, which may be gone when the worker
  // runs. The handler is kept as a pointer and must stay valid until then.
  tasks_.spawn([this, op, handler, list = std::move(list), reply = std::move(reply)](
                   const Context& ctx) { run(ctx, op, *handler, list, reply); });
}

void Dispatcher::run(const Context& ctx, const std::string& name, const Handler& handler,
                     const Args& args, const Reply& reply) {
  // Filled inside the try but answered outside it, so an exception thrown by the reply below is
  // not taken for a failure of the operation.
  std::optional<Result<ojson::Value>> result;
  try {
    result.emplace(handler(ctx, args));
  } catch (const std::exception& e) {
    return refuse(name, "сбой внутри операции", errBrokenOperation(name, e.what()), reply);
  } catch (...) {
    return refuse(name, "сбой внутри операции", errBrokenOperation(name, ""), reply);
  }
  // Wrong arguments are recognised by their text alone: a handler must return errBadArguments with
  // this same name for the refusal to be logged.
  if (!result->ok()) {
    // An operation's own failure is its answer, logged by the operation if it matters.
    if (result->error().text() == errBadArguments(name).text())
      return refuse(name, "неверные аргументы", result->error(), reply);
    const std::string& text = result->error().text();
    return reply(Answer{false, {}, text.empty() ? errBrokenOperation(name, "").text() : text});
  }
  reply(Answer{true, std::move(*result).value(), {}});
}

}  // namespace tw::host
