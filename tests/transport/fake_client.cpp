#include "fake_client.h"

#include "transport/url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>

namespace zeltest {

namespace inet = zel::transport::inet;
using zel::transport::ContextValue;
using zel::transport::CredentialSource;
using zel::transport::Handle;
using zel::transport::ProxyCredentialPlan;
using zel::transport::StatusCallback;
using zel::transport::UrlParts;

namespace {

// A null argument is recorded as "<null>", so a test can tell it from an empty string.
std::string text(const char *s) {
    return s != nullptr ? std::string(s) : std::string("<null>");
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "Content-Length: 5\r\n" gives "content-length". Without a colon, find returns npos and the whole
// line counts as the name.
std::string headerName(const std::string &line) {
    const std::size_t colon = line.find(':');
    return lower(line.substr(0, colon));
}

} // namespace

FakeClient::FakeClient() = default;
FakeClient::~FakeClient() = default;

// The number counts calls from the creation of the fake, not from this registration. Registering
// the same call twice keeps the later code.
void FakeClient::failOperation(const std::string &op, int nth, std::uint32_t code) {
    failures_[{op, nth}] = code;
}

void FakeClient::queueResponse(FakeResponse response) {
    responses_.push_back(std::move(response));
}

void FakeClient::closedNoticeAt(const std::string &op, int nth) {
    notices_[{op, nth}] = true;
}

// Returns copies, which stay valid while further calls are recorded, unlike references into the
// live list.
std::vector<FakeCall> FakeClient::calls(const std::string &op) const {
    std::vector<FakeCall> out;
    for (const FakeCall &call : calls_)
        if (call.op == op)
            out.push_back(call);
    return out;
}

std::vector<std::string> FakeClient::opSequence() const {
    std::vector<std::string> out;
    for (const FakeCall &call : calls_)
        out.push_back(call.op);
    return out;
}

std::size_t FakeClient::openObjects() const {
    return static_cast<std::size_t>(
        std::count_if(objects_.begin(), objects_.end(), [](const auto &o) { return o->open; }));
}

// Takes a label such as "#3". An unknown label gives an empty list, the same as a request without
// headers.
std::vector<std::string> FakeClient::requestHeaders(const std::string &request) const {
    for (const auto &o : objects_)
        if ("#" + std::to_string(o->id) == request)
            return o->headers;
    return {};
}

// The returned reference points into calls_, whose elements may move when a further call is
// recorded, so it must not be kept past that.
FakeCall &FakeClient::begin(const std::string &op, Handle handle) {
    FakeCall call;
    call.op = op;
    call.handle = label(handle);
    calls_.push_back(std::move(call));
    // Counting comes before the script is looked up, so the first call of an operation matches
    // entries registered with 1.
    ++opCounts_[op];
    maybeNotice(op, nullptr);
    return calls_.back();
}

// Relies on begin having counted the call already. True means the call has to fail, the opposite
// sense of fail, and the code is then already recorded.
bool FakeClient::scriptedFailure(FakeCall &call) {
    auto it = failures_.find({call.op, opCounts_[call.op]});
    if (it == failures_.end())
        return false;
    fail(call, it->second);
    return true;
}

// Always returns false, so that an operation can record the error and give its own result in one
// return statement.
bool FakeClient::fail(FakeCall &call, std::uint32_t code) {
    call.ok = false;
    call.error = code;
    lastError_ = code;
    return false;
}

void FakeClient::awaitDeadline(const FakeResponse &response) const {
    if (response.failAtDeadline &&
        lastBounds.deadline != std::chrono::steady_clock::time_point::max())
        std::this_thread::sleep_until(lastBounds.deadline);
}

// The handle is only compared with known addresses and not dereferenced, so a foreign value gives
// null. A closed object or one of another kind gives null too.
FakeClient::Object *FakeClient::object(Handle handle, char kind) {
    for (const auto &o : objects_)
        if (o.get() == handle)
            return o->open && o->kind == kind ? o.get() : nullptr;
    return nullptr;
}

// Closed objects are found as well, so a repeated close is still logged under its number; "#?"
// marks a handle the fake never gave out.
std::string FakeClient::label(Handle handle) const {
    if (handle == nullptr)
        return "";
    for (const auto &o : objects_)
        if (o.get() == handle)
            return "#" + std::to_string(o->id);
    return "#?";
}

Handle FakeClient::create(char kind, Object *parent, ContextValue ctx) {
    auto o = std::make_unique<Object>();
    // Objects are never removed, so the list size plus one is a unique number: the first session
    // is #1, its connection #2.
    o->id = static_cast<int>(objects_.size()) + 1;
    o->kind = kind;
    o->parent = parent;
    o->context = ctx;
    objects_.push_back(std::move(o));
    // The object's address serves as its handle. It stays the same when the vector grows, because
    // the vector holds pointers to the objects.
    return objects_.back().get();
}

// The callback is stored on the session alone, so the search climbs from a request through its
// connection to the session.
StatusCallback FakeClient::callbackOf(const Object *o) const {
    while (o != nullptr && o->kind != 's')
        o = o->parent;
    return o != nullptr ? o->callback : nullptr;
}

void FakeClient::maybeNotice(const std::string &op, Object *request) {
    auto it = notices_.find({op, opCounts_[op]});
    if (it == notices_.end())
        return;
    // Without a given request the notice goes to the newest one still open, hence the search from
    // the back.
    if (request == nullptr) {
        for (auto o = objects_.rbegin(); o != objects_.rend(); ++o)
            if ((*o)->kind == 'r' && (*o)->open) {
                request = o->get();
                break;
            }
    }
    // With no open request the notice is dropped, not kept for later.
    if (request == nullptr)
        return;
    // The callback gets the context value that was given when this request was opened.
    if (StatusCallback cb = callbackOf(request))
        cb(request, request->context, inet::kStatusConnectionClosed, nullptr, 0);
}

// The shipped clients' splitter, so that the hook tests run against the rules they have.
bool FakeClient::crackUrl(const char *url, UrlParts &parts) {
    FakeCall &call = begin("crackUrl", nullptr);
    call.texts = {text(url)};
    if (scriptedFailure(call))
        return false;
    // splitUrl returns 0 on success and otherwise the error code, which is recorded as it is.
    if (const std::uint32_t error = zel::transport::splitUrl(url, parts))
        return fail(call, error);
    call.values = {static_cast<std::uint64_t>(parts.scheme), parts.port};
    return true;
}

Handle FakeClient::openSession(const char *agent, std::uint32_t accessType, const char *proxy,
                               const char *proxyBypass, std::uint32_t flags) {
    FakeCall &call = begin("openSession", nullptr);
    call.texts = {text(agent), text(proxy), text(proxyBypass)};
    call.values = {accessType, flags};
    if (scriptedFailure(call))
        return nullptr;
    Handle h = create('s', nullptr, 0);
    call.created = label(h);
    Object *s = object(h, 's');
    s->accessType = accessType;
    s->bypassList = proxyBypass != nullptr && *proxyBypass != '\0';
    return h;
}

bool FakeClient::setOption(Handle session, std::uint32_t option, const void *value,
                           std::uint32_t length) {
    FakeCall &call = begin("setOption", session);
    call.values = {option, length};
    if (value != nullptr &&
        (option == inet::kOptionProxyUsername || option == inet::kOptionProxyPassword))
        call.data.assign(static_cast<const char *>(value), length);
    if (value != nullptr && length == 4 &&
        (option == inet::kOptionConnectTimeout || option == inet::kOptionReceiveTimeout ||
         option == inet::kOptionSendTimeout)) {
        std::uint32_t ms;
        std::memcpy(&ms, value, 4);
        call.values.push_back(ms);
    }
    if (scriptedFailure(call))
        return false;
    Object *s = object(session, 's');
    if (s == nullptr)
        return fail(call, inet::kErrorInvalidHandle);
    if (option == inet::kOptionProxyUsername) {
        s->haveProxyUser = true;
        s->proxyUser = call.data;
    } else if (option == inet::kOptionProxyPassword) {
        s->haveProxyPassword = true;
        s->proxyPassword = call.data;
    }
    return true;
}

StatusCallback FakeClient::setStatusCallback(Handle session, StatusCallback cb) {
    FakeCall &call = begin("setStatusCallback", session);
    call.values = {cb != nullptr ? 1U : 0U};
    Object *o = object(session, 's');
    if (o == nullptr) {
        fail(call, inet::kErrorInvalidHandle);
        return nullptr;
    }
    StatusCallback previous = o->callback;
    o->callback = cb;
    return previous;
}

Handle FakeClient::connect(Handle session, const char *host, std::uint16_t port, const char *user,
                           const char *password, std::uint32_t service, std::uint32_t flags,
                           ContextValue context) {
    FakeCall &call = begin("connect", session);
    call.texts = {text(host), text(user), text(password)};
    call.values = {port, service, flags, context};
    if (scriptedFailure(call))
        return nullptr;
    Object *s = object(session, 's');
    if (s == nullptr) {
        fail(call, inet::kErrorInvalidHandle);
        return nullptr;
    }
    Handle h = create('c', s, context);
    call.created = label(h);
    return h;
}

Handle FakeClient::openRequest(Handle connection, const char *verb, const char *objectName,
                               const char *version, const char *referrer,
                               const char *const *acceptTypes, std::uint32_t flags,
                               ContextValue context) {
    FakeCall &call = begin("openRequest", connection);
    call.texts = {text(verb), text(objectName), text(version), text(referrer),
                  acceptTypes == nullptr ? "<null>" : "<types>"};
    call.values = {flags, context};
    if (scriptedFailure(call))
        return nullptr;
    Object *c = object(connection, 'c');
    if (c == nullptr) {
        fail(call, inet::kErrorInvalidHandle);
        return nullptr;
    }
    Handle h = create('r', c, context);
    call.created = label(h);
    object(h, 'r')->flags = flags;
    return h;
}

bool FakeClient::addRequestHeaders(Handle request, const char *headers, std::uint32_t headersLength,
                                   std::uint32_t modifiers) {
    FakeCall &call = begin("addRequestHeaders", request);
    // A null pointer is recorded as empty whatever the length says, since the assignment would
    // otherwise read through it.
    call.data.assign(headers != nullptr ? headers : "", headers != nullptr ? headersLength : 0);
    call.values = {headersLength, modifiers};
    if (scriptedFailure(call))
        return false;
    Object *r = object(request, 'r');
    if (r == nullptr)
        return fail(call, inet::kErrorInvalidHandle);
    // Names are compared without regard to case, so "content-length: 5" is refused once
    // "Content-Length: 10" is there. Without the flag a duplicate is simply appended.
    if (modifiers & inet::kAddReqFlagAddIfNew) {
        const std::string name = headerName(call.data);
        for (const std::string &line : r->headers)
            if (headerName(line) == name)
                return fail(call, inet::kErrorHttpHeaderAlreadyExists);
    }
    r->headers.push_back(call.data);
    return true;
}

bool FakeClient::sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                             const void *body, std::uint32_t bodyLength) {
    FakeCall &call = begin("sendRequest", request);
    call.texts = {text(headers)};
    call.values = {headersLength, bodyLength};
    if (body != nullptr)
        call.data.assign(static_cast<const char *>(body), bodyLength);
    lastBody_ = body;
    const std::size_t index = calls_.size() - 1;
    Object *r = object(request, 'r');
    if (scriptedFailure(calls_[index]))
        return false;
    if (r == nullptr)
        return fail(calls_[index], inet::kErrorInvalidHandle);
    FakeResponse response = defaultResponse_;
    for (;;) {
        const zel::transport::ProxyCredentialPlan plan = planSend(r);
        // A refusal the request has resolved gives way to the next response; one it has not
        // stays for the next send.
        while (!responses_.empty() && responses_.front().untilResolved &&
               resolved(r, responses_.front()))
            responses_.pop_front();
        if (!responses_.empty()) {
            response = responses_.front();
            if (!response.untilResolved)
                responses_.pop_front();
        } else {
            response = defaultResponse_;
        }
        FakeProxySend &sent = proxySends_.back();
        // The engine answers any 407 with what it holds; the request's lines reach the origin
        // too when the origin answered.
        if (response.source == AnswerSource::Server &&
            sent.plan.credentials != CredentialSource::None)
            sent.toOrigin = (response.status == inet::kHttpStatusProxyAuthReq &&
                             zel::transport::engineHoldsCredentials(plan, false)) ||
                            plan.own == ProxyCredentialPlan::Own::BasicOnRequest ||
                            plan.own == ProxyCredentialPlan::Own::DigestOnRequest;
        if (response.sendError != 0 || response.status != inet::kHttpStatusProxyAuthReq ||
            response.source == AnswerSource::Server)
            break;
        zel::transport::ProxyAnswerFacts answer;
        answer.proxyRefused = true;
        answer.offered = response.proxyOffers;
        Object *s = sessionOf(r);
        const zel::transport::ProxySchemeLesson lesson =
            zel::transport::learnProxyScheme(plan, s->proxyScheme, answer);
        s->proxyScheme = lesson.scheme;
        if (!lesson.resend)
            break;
    }
    r->sent = false;
    r->failed = false;
    // A refused redirect stays queryable; the facts of a failed send stay with the request.
    r->response = std::move(response);
    // The fake connects at once; what came of the answer is the script's.
    zel::transport::TransferAccount &a = r->account;
    a.beginSend(lastBounds);
    a.tcpUp = a.tlsDone = a.started = true;
    a.tunnelPending = r->response.tunnelPending;
    r->readClock = std::chrono::steady_clock::now();
    a.watch(zel::transport::TransferAccount::Leg::Receiving, r->response.rate, r->readClock);
    if (r->response.headBytes != 0) {
        a.answerSeen = true;
        a.takeHead(r->response.headBytes);
    }
    if (r->response.headMs != 0) {
        r->readClock += std::chrono::milliseconds(r->response.headMs);
        if (!a.spent(r->readClock, r->response.headBytes))
            return failRequest(calls_[index], *r, inet::kErrorTimeout,
                               zel::transport::FailureFacts::Timeout::MinimumRate);
    }
    if (r->response.sendError != 0) {
        awaitDeadline(r->response);
        return failRequest(calls_[index], *r, r->response.sendError, r->response.timeout);
    }
    a.answerSeen = a.headComplete = true;
    a.announcedKnown = !r->response.contentLength.empty();
    a.announced = a.announcedKnown ? std::stoull(r->response.contentLength) : 0;
    r->sent = true;
    r->readOffset = 0;
    r->pieceIndex = 0;
    r->reads = 0;
    return true;
}

bool FakeClient::queryInfo(Handle request, std::uint32_t infoLevel, void *buffer,
                           std::uint32_t *length, std::uint32_t *index) {
    FakeCall &call = begin("queryInfo", request);
    call.values = {infoLevel, length != nullptr ? *length : 0U, index != nullptr ? 1U : 0U};
    if (scriptedFailure(call))
        return false;
    Object *r = object(request, 'r');
    if (r == nullptr)
        return fail(call, inet::kErrorInvalidHandle);
    const bool atRedirect = !r->sent && r->response.sendError == inet::kErrorHttpRedirectFailed;
    if (!r->sent && !atRedirect)
        return fail(call, inet::kErrorIncorrectHandleState);
    if (infoLevel == inet::kQueryStatusText && length != nullptr) {
        // The reason phrase with its terminator; *length without it, or the room needed.
        const std::string &reason = r->response.reason;
        if (buffer == nullptr || *length < reason.size() + 1) {
            *length = static_cast<std::uint32_t>(reason.size() + 1);
            return fail(call, inet::kErrorInsufficientBuffer);
        }
        std::memcpy(buffer, reason.c_str(), reason.size() + 1);
        *length = static_cast<std::uint32_t>(reason.size());
        return true;
    }
    if (infoLevel == inet::kQueryLocation && buffer != nullptr && length != nullptr) {
        const std::string &location = r->response.location;
        if (location.empty())
            return fail(call, inet::kErrorHttpHeaderNotFound);
        if (*length <= location.size()) {
            *length = static_cast<std::uint32_t>(location.size() + 1);
            return fail(call, inet::kErrorInsufficientBuffer);
        }
        std::memcpy(buffer, location.c_str(), location.size() + 1);
        *length = static_cast<std::uint32_t>(location.size());
        return true;
    }
    if (infoLevel == inet::kQueryContentLength && buffer != nullptr && length != nullptr) {
        const std::string &value = r->response.contentLength;
        if (value.empty() || atRedirect)
            return fail(call, inet::kErrorHttpHeaderNotFound);
        if (*length <= value.size()) {
            *length = static_cast<std::uint32_t>(value.size() + 1);
            return fail(call, inet::kErrorInsufficientBuffer);
        }
        std::memcpy(buffer, value.c_str(), value.size() + 1);
        *length = static_cast<std::uint32_t>(value.size());
        return true;
    }
    if (infoLevel != inet::kQueryStatusCodeNumber || buffer == nullptr || length == nullptr)
        return fail(call, inet::kErrorHttpInvalidQueryRequest);
    if (*length < 4) {
        *length = 4;
        return fail(call, inet::kErrorInsufficientBuffer);
    }
    std::memcpy(buffer, &r->response.status, 4);
    *length = 4;
    return true;
}

bool FakeClient::readFile(Handle request, void *buffer, std::uint32_t toRead, std::uint32_t *read) {
    FakeCall &call = begin("readFile", request);
    call.values = {toRead};
    const std::size_t index = calls_.size() - 1;
    if (read != nullptr)
        *read = 0;
    Object *r = object(request, 'r');
    if (r != nullptr)
        ++r->reads;
    if (r != nullptr && r->response.closedNoticeAtRead == r->reads)
        if (StatusCallback cb = callbackOf(r))
            cb(r, r->context, inet::kStatusConnectionClosed, nullptr, 0);
    FakeCall &c = calls_[index];
    if (scriptedFailure(c))
        return false;
    if (r == nullptr)
        return fail(c, inet::kErrorInvalidHandle);
    if (!r->sent)
        return fail(c, inet::kErrorIncorrectHandleState);
    std::size_t n = std::min<std::size_t>(toRead, r->response.body.size() - r->readOffset);
    if (r->response.readErrorAtRead == r->reads || (r->response.readErrorAtEnd && n == 0)) {
        awaitDeadline(r->response);
        return failRequest(c, *r, r->response.readError, r->response.timeout);
    }
    if (r->pieceIndex < r->response.pieces.size()) {
        n = std::min(n, r->response.pieces[r->pieceIndex]);
        if (n != 0)
            ++r->pieceIndex;
    }
    // The read's bytes, in the time the script gives it.
    r->account.takeBody(n);
    const std::size_t timed = static_cast<std::size_t>(r->reads - 1);
    if (timed < r->response.readMs.size()) {
        r->readClock += std::chrono::milliseconds(r->response.readMs[timed]);
        if (!r->account.spent(r->readClock, n))
            return failRequest(c, *r, inet::kErrorTimeout,
                               zel::transport::FailureFacts::Timeout::MinimumRate);
    }
    std::memcpy(buffer, r->response.body.data() + r->readOffset, n);
    r->readOffset += n;
    *read = static_cast<std::uint32_t>(n);
    c.values.push_back(n);
    return true;
}

std::uint32_t FakeClient::errorDialog(Handle request, std::uint32_t error, std::uint32_t flags) {
    FakeCall &call = begin("errorDialog", request);
    call.values = {error, flags};
    std::uint32_t answer = inet::kErrorCancelled;
    if (!dialogAnswers_.empty()) {
        answer = dialogAnswers_.front();
        dialogAnswers_.pop_front();
    } else if (resolver_) {
        Object *r = object(request, 'r');
        if (r == nullptr)
            return inet::kErrorInvalidHandle;
        zel::transport::ErrorDialogDecision d = zel::transport::decideErrorDialog(
            resolver_, zel::transport::ErrorDialogFacts(error, r->response.status, ""));
        r->decided.push_back(d.store);
        if (d.store == zel::transport::ErrorDialogDecision::Store::ProxyCredentials) {
            r->dialogProxyCredentials = true;
            r->dialogProxyUser = d.answer.user;
            r->dialogProxyPassword = d.answer.password;
        }
        answer = d.code;
    }
    call.values.push_back(answer);
    return answer;
}

FakeClient::Object *FakeClient::sessionOf(Object *request) {
    Object *o = request;
    while (o->parent != nullptr)
        o = o->parent;
    return o;
}

ProxyCredentialPlan FakeClient::planSend(Object *request) {
    const Object *s = sessionOf(request);
    zel::transport::ProxyCredentialFacts facts;
    facts.route = s->accessType == inet::kOpenTypeProxy && !s->bypassList
                      ? zel::transport::ProxyCredentialFacts::Route::NamedProxy
                  : s->accessType == inet::kOpenTypeDirect
                      ? zel::transport::ProxyCredentialFacts::Route::Direct
                      : zel::transport::ProxyCredentialFacts::Route::SystemSettings;
    facts.secure = (request->flags & inet::kFlagSecure) != 0;
    facts.credentials = request->dialogProxyCredentials            ? CredentialSource::Dialog
                        : s->haveProxyUser || s->haveProxyPassword ? CredentialSource::Session
                                                                   : CredentialSource::None;
    facts.scheme = s->proxyScheme;
    facts.engineChoosesScheme = true;
    FakeProxySend sent;
    sent.plan = zel::transport::planProxyCredentials(facts);
    if (sent.plan.credentials != CredentialSource::None)
        sent.user = sent.plan.credentials == CredentialSource::Dialog ? request->dialogProxyUser
                                                                      : s->proxyUser;
    sent.basic = sent.plan.own == ProxyCredentialPlan::Own::BasicOnRequest ||
                 sent.plan.own == ProxyCredentialPlan::Own::BasicOnFirstConnect;
    proxySends_.push_back(sent);
    return sent.plan;
}

bool FakeClient::resolved(const Object *request, const FakeResponse &refusal) const {
    using Store = zel::transport::ErrorDialogDecision::Store;
    auto decided = [request](Store store) {
        return std::find(request->decided.begin(), request->decided.end(), store) !=
               request->decided.end();
    };
    switch (refusal.sendError) {
    case inet::kErrorSecCertDateInvalid:
        return decided(Store::AcceptCertDate);
    case inet::kErrorSecCertCnInvalid:
        return decided(Store::AcceptCertName);
    case inet::kErrorInvalidCa:
        return decided(Store::AcceptCertAuthority);
    case 0:
        return refusal.status == inet::kHttpStatusProxyAuthReq && !proxySends_.empty() &&
               proxySends_.back().plan.credentials == CredentialSource::Dialog;
    default:
        return false;
    }
}

zel::transport::Client::AnswerSource FakeClient::answerSource(Handle request) {
    const Object *r = object(request, 'r');
    return r != nullptr && r->sent ? r->response.source : AnswerSource::Unknown;
}

bool FakeClient::failRequest(FakeCall &call, Object &r, std::uint32_t code,
                             zel::transport::FailureFacts::Timeout timeout) {
    using zel::transport::FailureCause;
    r.failed = true;
    FailureCause cause;
    cause.end = r.response.failAtDeadline ? FailureCause::End::Deadline : FailureCause::End::Error;
    cause.code = code;
    cause.stage = r.response.stage;
    cause.timeout = timeout;
    cause.timeoutMs = r.response.timeoutMs;
    r.facts = zel::transport::describeFailure(cause, r.account, r.response.known);
    return fail(call, code);
}

bool FakeClient::failureFacts(Handle request, zel::transport::FailureFacts &facts) {
    const Object *r = object(request, 'r');
    if (r == nullptr || !r->failed || !r->response.factsKnown ||
        !zel::transport::failureKnown(r->facts))
        return false;
    facts = r->facts;
    return true;
}

bool FakeClient::closeHandle(Handle handle) {
    FakeCall &call = begin("closeHandle", handle);
    if (scriptedFailure(call))
        return false;
    for (const auto &o : objects_) {
        if (o.get() != handle)
            continue;
        // An object that is already closed falls through to the bad-close count below.
        if (!o->open)
            break;
        // Closing an object closes what is still open under it.
        o->open = false;
        // The whole parent chain of each object is walked, so closing a session also closes a
        // request two levels down. Closing that request afterwards counts as a bad close.
        for (const auto &child : objects_)
            for (Object *p = child->parent; p != nullptr; p = p->parent)
                if (p == o.get())
                    child->open = false;
        return true;
    }
    // Reached for unknown and for already closed handles. A scripted failure returned earlier, is
    // not counted here and leaves the object open.
    ++badCloses_;
    return fail(call, inet::kErrorInvalidHandle);
}

} // namespace zeltest
