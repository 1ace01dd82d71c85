#include "remoting/DataBlockInterpreter.h"

#include <cctype>
#include <exception>

#include "platform/automation/automation_error.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr size_t kInitialSlots = 11;
constexpr size_t kMaxProgIdLength = 255;

[[noreturn]] void BadPacket() { throw EDataBlockError(kInvalidDataPacket); }

[[noreturn]] void NotAvailable(const std::string& what) {
  throw EInterpreterError("Object not available: " + what);
}

bool IsSafeProgId(const std::string& name) {
  if (name.empty() || name.size() > kMaxProgIdLength) return false;
  for (unsigned char c : name) {
    if (c < ' ' || c == '\\' || c == '{' || c == '}') return false;
  }
  return true;
}

// Result codes with which the dispatch itself refuses a call: the member is
// not there, or is not reached with these arguments. They answer the invoke
// as its own result, as an unknown name does; what a member raises itself is
// its exception (DISP_E_EXCEPTION, its code, its text). A lost connection of
// an object we pass calls on stays an exception: the caller's side takes
// RPC_E_DISCONNECTED as the loss of its own connection.
bool IsDispatchRefusal(int32_t code) {
  switch (code) {
    case kHrMemberNotFound:
    case kHrTypeMismatch:
    case kHrUnknownName:
    case kHrBadParamCount:
    case kDispENoNamedArgs:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> ReadClassesText(const std::string& key, const std::string& name) {
  std::optional<RegValue> value = Registry(RootKey::kClassesRoot).Read(key, name);
  if (!value || (value->type != RegType::kSz && value->type != RegType::kExpandSz)) return std::nullopt;
  return value->text;
}

}  // namespace

bool IsClassGuidText(std::string_view text) {
  static constexpr std::string_view kPattern = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != kPattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] == 'X') {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    } else if (text[i] != kPattern[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> RegisteredSocketServers(const std::string& check_key) {
  Registry classes(RootKey::kClassesRoot);
  std::vector<std::string> servers;
  for (const std::string& clsid : classes.SubKeyNames("CLSID")) {
    if (!IsClassGuidText(clsid)) continue;
    std::string key = "CLSID\\" + clsid;
    if (!check_key.empty() && ReadClassesText(key, check_key) != std::optional<std::string>("1")) continue;
    std::optional<std::string> prog_id = ReadClassesText(key + "\\ProgID", "");
    if (prog_id && !prog_id->empty()) servers.push_back(*prog_id);
  }
  return servers;
}

TDataBlockInterpreter::TDataBlockInterpreter(ISendDataBlock& sender, InterpreterOptions options)
    : sender_(sender), options_(std::move(options)), objects_(kInitialSlots), link_(std::make_shared<ProxyLink>()) {
  link_->interpreter = this;
}

TDataBlockInterpreter::~TDataBlockInterpreter() {
  std::lock_guard lock(link_->mutex);
  link_->interpreter = nullptr;
}

void TDataBlockInterpreter::ConnectionLost() {
  std::vector<DispatchPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    {
      std::lock_guard link_lock(link_->mutex);
      link_->interpreter = nullptr;
    }
    link_ = std::make_shared<ProxyLink>();
    link_->interpreter = this;
    dropped.swap(objects_);
    objects_.resize(kInitialSlots);
  }
  // `dropped` releases the peer's objects here, outside the lock.
}

ValueCodecOptions TDataBlockInterpreter::CodecOptions() const {
  ValueCodecOptions codec;
  codec.local_extensions = options_.local_extensions;
  codec.refuse_local_objects = options_.synchronous;
  return codec;
}

void TDataBlockInterpreter::WriteVariant(TDataBlock& block, const Variant& value, uint16_t extra_flags) {
  WriteValue(block, value, *this, CodecOptions(), extra_flags);
}

ReadValueResult TDataBlockInterpreter::ReadVariant(TDataBlock& block) {
  return ReadValue(block, *this, CodecOptions());
}

// ---------------------------------------------------------------- object table

int32_t TDataBlockInterpreter::StoreObject(const DispatchPtr& object) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i] == nullptr) {
      objects_[i] = object;
      return static_cast<int32_t>(i);
    }
  }
  size_t index = objects_.size();
  objects_.resize(index + kInitialSlots);
  objects_[index] = object;
  return static_cast<int32_t>(index);
}

DispatchPtr TDataBlockInterpreter::GetObject(int32_t index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= objects_.size()) return nullptr;
  return objects_[static_cast<size_t>(index)];
}

void TDataBlockInterpreter::ReleaseObject(int32_t index) {
  DispatchPtr dropped;
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= objects_.size()) return;
  dropped.swap(objects_[static_cast<size_t>(index)]);
}

size_t TDataBlockInterpreter::ObjectSlots() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

size_t TDataBlockInterpreter::StoredObjects() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& o : objects_) count += o != nullptr;
  return count;
}

size_t TDataBlockInterpreter::LiveProxies() const {
  std::lock_guard lock(mutex_);
  std::lock_guard link_lock(link_->mutex);
  return link_->live_proxies;
}

std::optional<int32_t> TDataBlockInterpreter::PeerIndexOf(const IDispatchObject& object) {
  auto* proxy = dynamic_cast<const TDataDispatch*>(&object);
  if (proxy == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (proxy->Link() != link_.get()) return std::nullopt;
  return proxy->Index();
}

DispatchPtr TDataBlockInterpreter::MakeProxy(int32_t index) {
  std::shared_ptr<ProxyLink> link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  return std::make_shared<TDataDispatch>(std::move(link), index);
}

DispatchPtr TDataBlockInterpreter::LocalObject(int32_t index) {
  DispatchPtr object = GetObject(index);
  if (object == nullptr) {
    throw EInterpreterError("No existe el objeto " + std::to_string(index) + " en esta conexión");
  }
  return object;
}

// ---------------------------------------------------------------- requests

int32_t TDataBlockInterpreter::ReadInt(TDataBlock& block) {
  ReadValueResult v = ReadVariant(block);
  if (v.by_ref || v.value.vt() != VT_I4) BadPacket();
  return v.value.ToInt32();
}

std::string TDataBlockInterpreter::ReadText(TDataBlock& block) {
  ReadValueResult v = ReadVariant(block);
  if (v.by_ref || v.value.vt() != VT_BSTR) BadPacket();
  return v.value.ToText();
}

std::vector<std::string> TDataBlockInterpreter::ReadTextArray(TDataBlock& block) {
  ReadValueResult v = ReadVariant(block);
  if (v.value.IsNull()) return {};
  if (v.value.vt() != (VT_ARRAY | VT_BSTR) || v.value.Array().Dimensions() != 1) BadPacket();
  std::vector<std::string> texts;
  for (const Variant& e : v.value.Array().elements) texts.push_back(e.ToText());
  return texts;
}

TDataBlock TDataBlockInterpreter::Exchange(TDataBlock& request) {
  uint8_t action = request.Action();
  std::optional<TDataBlock> reply = sender_.SendRequest(request, true);
  if (!reply) throw EInterpreterError("Expected return value not received");
  if (reply->Action() == kActionError) RaiseErrorReply(*reply);
  if (!reply->IsReply() || reply->Action() != action) BadPacket();
  return std::move(*reply);
}

DispatchPtr TDataBlockInterpreter::RemoteCreateObject(const std::string& name) {
  TDataBlock block(kRequestSignature | kActionCreateObject);
  WriteVariant(block, Variant(name));
  TDataBlock reply = Exchange(block);
  ReadValueResult v = ReadVariant(reply);
  if (v.by_ref || v.value.vt() != VT_DISPATCH) BadPacket();
  return v.value.ToDispatch();
}

std::vector<std::string> TDataBlockInterpreter::RequestList(uint8_t action) {
  TDataBlock block(kRequestSignature | action);
  TDataBlock reply = Exchange(block);
  return ReadTextArray(reply);
}

std::vector<std::string> TDataBlockInterpreter::RemoteGetAppServers() { return RequestList(kActionGetAppServers); }

std::vector<std::string> TDataBlockInterpreter::RemoteGetServerList() { return RequestList(kActionGetServerList); }

int32_t TDataBlockInterpreter::RemoteGetIDsOfNames(int32_t index, const std::vector<std::string>& names,
                                                   std::vector<int32_t>& ids) {
  if (names.size() != 1) return kENotImpl;
  TDataBlock block(kRequestSignature | kActionGetIDsOfNames);
  WriteVariant(block, Variant::I4(index));
  WriteVariant(block, Variant(names.front()));
  TDataBlock reply = Exchange(block);
  int32_t hr = ReadInt(reply);
  if (hr == kSOk) ids.assign(1, ReadInt(reply));
  return hr;
}

int32_t TDataBlockInterpreter::RemoteInvoke(int32_t index, int32_t dispid, uint16_t flags,
                                            std::vector<Variant>& args, Variant* result,
                                            RemoteException* error) {
  bool put = (flags & (DISPATCH_PROPERTYPUT | kDispatchPropertyPutRef)) != 0;
  TDataBlock block(kRequestSignature | kActionInvoke);
  WriteVariant(block, Variant::I4(index));
  WriteVariant(block, Variant::I4(dispid));
  WriteVariant(block, Variant::I4(flags));
  WriteVariant(block, Variant::Bool(result != nullptr));
  WriteVariant(block, Variant::I4(static_cast<int32_t>(args.size())));
  WriteVariant(block, Variant::I4(put ? 1 : 0));
  if (put) WriteVariant(block, Variant::I4(kDispIdPropertyPut));
  for (size_t i = args.size(); i-- > 0;) WriteVariant(block, args[i]);

  TDataBlock reply = Exchange(block);
  int32_t hr = ReadInt(reply);
  if (hr == kDispEException) {
    RemoteException info;
    info.code = ReadInt(reply);
    info.description = ReadText(reply);
    if (error != nullptr) *error = std::move(info);
  }
  for (size_t i = args.size(); i-- > 0;) {
    if (!args[i].IsByRef()) continue;
    ReadValueResult v = ReadVariant(reply);
    if (!v.by_ref) BadPacket();
    args[i].DerefMutable() = std::move(v.value);
  }
  if (result != nullptr) {
    ReadValueResult v = ReadVariant(reply);
    if (v.by_ref) BadPacket();
    *result = std::move(v.value);
  }
  return hr;
}

void TDataBlockInterpreter::RemoteFreeObject(int32_t index) {
  TDataBlock block(kRequestSignature | kActionFreeObject);
  WriteVariant(block, Variant::I4(index));
  sender_.SendRequest(block, false);
}

// ---------------------------------------------------------------- answers

void TDataBlockInterpreter::RaiseErrorReply(TDataBlock& block) {
  ReadValueResult v = ReadVariant(block);
  if (v.value.vt() != VT_BSTR) BadPacket();
  throw EInterpreterError(v.value.ToText());
}

void TDataBlockInterpreter::SendErrorReply(TDataBlock& block, const std::string& message) {
  block.Clear();
  WriteVariant(block, Variant(message));
  block.SetSignature(kReplySignature | kActionError);
  sender_.SendRequest(block, false);
}

void TDataBlockInterpreter::HandleBlock(TDataBlock& block) {
  CheckSignature(block.GetSignature());
  uint8_t action = block.Action();
  if (action == kActionError) RaiseErrorReply(block);
  if (block.IsReply()) {
    // A reply nobody waits for: answering it would only start a ping-pong.
    throw EInterpreterError("Respuesta inesperada recibida (acción " + std::to_string(action) + ")");
  }
  if (options_.synchronous) {
    if (action == kActionFreeObject) return;
    SendErrorReply(block, "Esta conexión no atiende peticiones del otro extremo (acción " +
                              std::to_string(action) + ")");
    return;
  }
  bool send = false;
  std::string failure;
  try {
    send = Answer(action, block);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "Error";
  }
  if (!failure.empty()) return SendErrorReply(block, failure);
  if (!send) return;
  block.SetSignature(kReplySignature | action);
  sender_.SendRequest(block, false);
}

// Fills `block` with the answer to `action`; false when nothing is to be sent.
bool TDataBlockInterpreter::Answer(uint8_t action, TDataBlock& block) {
  switch (action) {
    case kActionInvoke:
      AnswerInvoke(block);
      return true;
    case kActionGetIDsOfNames:
      AnswerGetIDsOfNames(block);
      return true;
    case kActionCreateObject:
      AnswerCreateObject(block);
      return true;
    case kActionFreeObject:
      try {
        ReleaseObject(ReadInt(block));
      } catch (...) {
        // A release never fails as far as the peer is concerned.
      }
      return false;
    case kActionGetServerList:
    case kActionGetAppServers:
      AnswerServerList(action, block);
      return true;
    default:
      if (DoCustomAction(action, block)) return false;
      throw EInterpreterError("Invalid action received: " + std::to_string(action));
  }
}

void TDataBlockInterpreter::AnswerInvoke(TDataBlock& block) {
  int32_t index = ReadInt(block);
  int32_t dispid = ReadInt(block);
  int32_t flags = ReadInt(block);
  ReadValueResult wanted = ReadVariant(block);
  if (wanted.by_ref || wanted.value.vt() != VT_BOOL) BadPacket();
  int32_t argc = ReadInt(block);
  int32_t named = ReadInt(block);
  // Each argument and each named ID takes at least a 4-byte type word.
  if (argc < 0 || named < 0 || named > argc ||
      static_cast<uint64_t>(argc) + static_cast<uint64_t>(named) > block.Remaining() / 4) {
    BadPacket();
  }
  std::vector<int32_t> named_ids;
  for (int32_t i = 0; i < named; ++i) named_ids.push_back(ReadInt(block));
  std::vector<ReadValueResult> wire(static_cast<size_t>(argc));
  for (auto& arg : wire) arg = ReadVariant(block);
  DispatchPtr object = LocalObject(index);

  // The wire holds the platform's argument order, last argument first; our
  // objects take them in call order. Only the property-put value may be named.
  int32_t hr = kSOk;
  Variant result;
  RemoteException error;
  bool put = (flags & (DISPATCH_PROPERTYPUT | kDispatchPropertyPutRef)) != 0;
  if (named > 1 || (named == 1 && (!put || named_ids[0] != kDispIdPropertyPut))) {
    hr = kDispENoNamedArgs;
  } else {
    std::vector<Variant> call;
    call.reserve(wire.size());
    for (size_t i = wire.size(); i-- > 0;) {
      call.push_back(wire[i].by_ref ? Variant::ByRef(&wire[i].value) : wire[i].value);
    }
    try {
      result = object->Invoke(dispid, static_cast<uint16_t>(flags), call);
    } catch (const AutomationError& e) {
      if (IsDispatchRefusal(e.code())) {
        hr = e.code();
      } else {
        // The caller learns what kind of failure it was, not only its text.
        hr = kDispEException;
        error.code = e.code() < 0 ? e.code() : kEFail;
        error.description = e.what();
      }
    } catch (const std::exception& e) {
      hr = kDispEException;
      error.code = kEFail;
      error.description = e.what();
    }
  }

  block.Clear();
  WriteVariant(block, Variant::I4(hr));
  if (hr == kDispEException) {
    WriteVariant(block, Variant::I4(error.code));
    WriteVariant(block, Variant(error.description));
  }
  for (ReadValueResult& arg : wire) {
    if (!arg.by_ref) continue;
    if (arg.by_ref_variant) {
      WriteVariant(block, Variant::ByRef(&arg.value));
    } else {
      // A typed reference goes back as the type it came as.
      uint16_t type = arg.type;
      WriteVariant(block, arg.value.ConvertTo(type), VT_BYREF);
    }
  }
  if (wanted.value.ToBool()) WriteVariant(block, result);
}

void TDataBlockInterpreter::AnswerGetIDsOfNames(TDataBlock& block) {
  int32_t index = ReadInt(block);
  std::string name = ReadText(block);
  DispatchPtr object = LocalObject(index);
  int32_t id = object->GetIDOfName(name);
  block.Clear();
  if (id == -1) {
    WriteVariant(block, Variant::I4(kDispEUnknownName));
    return;
  }
  WriteVariant(block, Variant::I4(kSOk));
  WriteVariant(block, Variant::I4(id));
}

void TDataBlockInterpreter::AnswerCreateObject(TDataBlock& block) {
  std::string name = ReadText(block);
  DispatchPtr object = CreateObjectForPeer(name);
  block.Clear();
  WriteVariant(block, Variant::Dispatch(object));
}

void TDataBlockInterpreter::AnswerServerList(uint8_t action, TDataBlock& block) {
  std::vector<std::string> servers = lister_ ? lister_(action) : RegisteredSocketServers(options_.check_key);
  block.Clear();
  if (servers.empty()) return WriteVariant(block, Variant::Null());
  Variant list = Variant::Array(VT_BSTR, {{0, static_cast<uint32_t>(servers.size())}});
  SafeArray& array = list.MutableArray();
  for (size_t i = 0; i < servers.size(); ++i) array.elements[i] = Variant(servers[i]);
  WriteVariant(block, list);
}

bool TDataBlockInterpreter::CanCreateObject(const std::string& clsid) {
  if (options_.check_key.empty()) return true;
  return ReadClassesText("CLSID\\" + clsid, options_.check_key) == std::optional<std::string>("1");
}

DispatchPtr TDataBlockInterpreter::CreateObjectForPeer(const std::string& name) {
  std::string clsid;
  if (!name.empty() && name.front() == '{') {
    clsid = name;
  } else {
    // The name only ever becomes one key component of the registry path.
    if (!IsSafeProgId(name)) NotAvailable(name);
    clsid = ReadClassesText(name + "\\CLSID", "").value_or("");
    if (clsid.empty()) NotAvailable(name);
  }
  if (!IsClassGuidText(clsid) || !CanCreateObject(clsid) || !factory_) NotAvailable(clsid);
  DispatchPtr object = factory_(clsid);
  if (object == nullptr) NotAvailable(clsid);
  return object;
}

}  // namespace orvex
