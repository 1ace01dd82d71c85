// TDataBlockInterpreter: the request and answer side of the socket message
// protocol. It sends the requests through which a remote object is used
// like a local automation object (create, name look-up, invoke, release,
// server lists) and answers the same requests when they come from the peer,
// keeping the table of local objects the peer may call by index.
//
// Requests (signature 0xDA00 | action) and replies (0xDB00 | action):
//   0x01  reply only: an error, the payload is one string, the message
//   0x02  invoke: index, dispatch ID, flags (integers), result wanted
//         (boolean), argument count, named-argument count, the named
//         dispatch IDs (integers), then the arguments in the platform's
//         argument order (last argument first). Reply: HRESULT; on
//         DISP_E_EXCEPTION the error code (a member's AutomationError sends
//         its code, any other exception E_FAIL) and the description; the new
//         value of each by-reference argument in the same order; the result
//         when one was wanted. A call the dispatch itself refuses (unknown
//         dispatch ID, wrong argument count or type) answers that code as
//         the HRESULT, as an unknown name does.
//   0x03  name look-up: index, name. Reply: HRESULT, and the ID when it is 0.
//   0x04  create object: ProgID or class GUID in braces. Reply: the object.
//   0x05  release object: index. No reply.
//   0x10  list the servers the check key marks. Reply: string array or null.
//   0x12  list the application servers. Reply: string array or null.
// Any failure while answering is sent back as an error reply (0xDB01).
//
// Creating a class for the peer is allowed only when the class's entry
// HKEY_CLASSES_ROOT\CLSID\{guid} holds the value named by the check key
// ("Sockets") equal to "1" (or when no check key is set); otherwise the
// answer is "Object not available: %s". A ProgID is resolved to its class
// GUID through HKEY_CLASSES_ROOT\<ProgID>\CLSID first.
//
// An interpreter in synchronous mode (a client that waits for each reply on
// its own thread) never executes a request of its peer: it answers each with
// the error "Esta conexión no atiende peticiones del otro extremo
// (acción %d)" (a release is ignored) and refuses to hand out local objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remoting/DataBlock.h"
#include "remoting/DataBlockValues.h"
#include "remoting/DataDispatch.h"
#include "platform/data/variant.h"

namespace orvex {

constexpr int32_t kSOk = 0;
constexpr int32_t kENotImpl = static_cast<int32_t>(0x80004001);
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kDispEUnknownName = static_cast<int32_t>(0x80020006);
constexpr int32_t kDispENoNamedArgs = static_cast<int32_t>(0x80020007);
constexpr int32_t kDispEException = static_cast<int32_t>(0x80020009);
constexpr int32_t kDispIdPropertyPut = -3;
constexpr uint16_t kDispatchPropertyPutRef = 8;

// Sends blocks to the peer (the connection's side of the interpreter).
class ISendDataBlock {
 public:
  virtual ~ISendDataBlock() = default;
  // Sends `block`. With `wait_for_result`, returns the reply block, handing
  // requests of the peer that arrive first to the interpreter; otherwise
  // returns nullopt. Throws when the connection fails.
  virtual std::optional<TDataBlock> SendRequest(TDataBlock& block, bool wait_for_result) = 0;
};

struct InterpreterOptions {
  // Registry value that must be "1" under a class's CLSID entry for the peer
  // to create it; empty lets the peer create any class the factory makes.
  std::string check_key = "Sockets";
  // Never execute requests of the peer (see above).
  bool synchronous = false;
  // The extensions of the local channel (records, own objects passed back,
  // objects called back); off on TCP.
  bool local_extensions = false;
};

// Creates an object of a class named by its class GUID in braces; returns
// null when the class cannot be made.
using CreateObjectByClass = std::function<DispatchPtr(const std::string& clsid)>;
// The ProgIDs to answer for action 0x10 or 0x12.
using ServerLister = std::function<std::vector<std::string>(uint8_t action)>;

// Error information of a remote DISP_E_EXCEPTION.
struct RemoteException {
  int32_t code = 0;
  std::string description;
};

// The operations proxies and connections use.
class TCustomDataBlockInterpreter {
 public:
  virtual ~TCustomDataBlockInterpreter() = default;
  // Processes a block from the peer: answers a request, or throws the
  // message of an error reply (action 0x01) as EInterpreterError.
  virtual void HandleBlock(TDataBlock& block) = 0;
  // The connection is gone: every proxy is marked dead and the object table
  // is emptied.
  virtual void ConnectionLost() = 0;
  // E_NOTIMPL without sending anything unless exactly one name is asked.
  virtual int32_t RemoteGetIDsOfNames(int32_t index, const std::vector<std::string>& names,
                                      std::vector<int32_t>& ids) = 0;
  // `args` in call order; `result` null when no result is wanted.
  virtual int32_t RemoteInvoke(int32_t index, int32_t dispid, uint16_t flags, std::vector<Variant>& args,
                               Variant* result, RemoteException* error) = 0;
  // Sends a release request without waiting.
  virtual void RemoteFreeObject(int32_t index) = 0;
};

class TDataBlockInterpreter : public TCustomDataBlockInterpreter, protected IObjectResolver {
 public:
  explicit TDataBlockInterpreter(ISendDataBlock& sender, InterpreterOptions options = {});
  // Marks every proxy dead; they send nothing afterwards.
  ~TDataBlockInterpreter() override;
  TDataBlockInterpreter(const TDataBlockInterpreter&) = delete;
  TDataBlockInterpreter& operator=(const TDataBlockInterpreter&) = delete;

  void SetObjectFactory(CreateObjectByClass factory) { factory_ = std::move(factory); }
  // Replaces the default lister (classes under HKEY_CLASSES_ROOT\CLSID that
  // the check key marks, by their ProgID, for both actions).
  void SetServerLister(ServerLister lister) { lister_ = std::move(lister); }
  const InterpreterOptions& Options() const { return options_; }

  // ---- Requests to the peer
  // The peer's object of class `name` (a ProgID or a class GUID in braces).
  virtual DispatchPtr RemoteCreateObject(const std::string& name);
  // ProgIDs of the peer's application servers (action 0x12); empty for null.
  virtual std::vector<std::string> RemoteGetAppServers();
  // ProgIDs of the peer's registered servers (action 0x10); empty for null.
  std::vector<std::string> RemoteGetServerList();
  int32_t RemoteGetIDsOfNames(int32_t index, const std::vector<std::string>& names,
                              std::vector<int32_t>& ids) override;
  int32_t RemoteInvoke(int32_t index, int32_t dispid, uint16_t flags, std::vector<Variant>& args,
                       Variant* result, RemoteException* error) override;
  void RemoteFreeObject(int32_t index) override;

  // ---- Blocks from the peer
  void HandleBlock(TDataBlock& block) override;
  void ConnectionLost() override;

  // ---- Values, with this interpreter's objects and options
  void WriteVariant(TDataBlock& block, const Variant& value, uint16_t extra_flags = 0);
  ReadValueResult ReadVariant(TDataBlock& block);

  // ---- Object table (11 slots to start; a full table grows so that its
  // high bound is the new index + 10)
  int32_t StoreObject(const DispatchPtr& object) override;
  // The object at `index`, or null.
  virtual DispatchPtr GetObject(int32_t index) const;
  // Clears slot `index`; an index outside the table is ignored.
  virtual void ReleaseObject(int32_t index);
  size_t ObjectSlots() const;
  size_t StoredObjects() const;
  // Proxies of the current connection that are still alive.
  size_t LiveProxies() const;

 protected:
  // True when the peer may create class `clsid` (see the check key above).
  virtual bool CanCreateObject(const std::string& clsid);
  // Creates `name` for the peer; throws "Object not available: %s".
  virtual DispatchPtr CreateObjectForPeer(const std::string& name);
  // Hook for actions this interpreter does not know; true when handled
  // (the hook answers the block itself).
  virtual bool DoCustomAction(uint8_t action, TDataBlock& block) { return false; }

  // IObjectResolver
  std::optional<int32_t> PeerIndexOf(const IDispatchObject& object) override;
  DispatchPtr MakeProxy(int32_t index) override;
  DispatchPtr LocalObject(int32_t index) override;

 private:
  TDataBlock Exchange(TDataBlock& request);
  [[noreturn]] void RaiseErrorReply(TDataBlock& block);
  void SendErrorReply(TDataBlock& block, const std::string& message);
  bool Answer(uint8_t action, TDataBlock& block);
  void AnswerInvoke(TDataBlock& block);
  void AnswerGetIDsOfNames(TDataBlock& block);
  void AnswerCreateObject(TDataBlock& block);
  void AnswerServerList(uint8_t action, TDataBlock& block);
  int32_t ReadInt(TDataBlock& block);
  std::string ReadText(TDataBlock& block);
  std::vector<std::string> ReadTextArray(TDataBlock& block);
  std::vector<std::string> RequestList(uint8_t action);
  ValueCodecOptions CodecOptions() const;

  ISendDataBlock& sender_;
  InterpreterOptions options_;
  CreateObjectByClass factory_;
  ServerLister lister_;
  mutable std::mutex mutex_;  // object table and link
  std::vector<DispatchPtr> objects_;
  std::shared_ptr<ProxyLink> link_;
};

// True for "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
bool IsClassGuidText(std::string_view text);
// ProgIDs of the classes under HKEY_CLASSES_ROOT\CLSID whose `check_key`
// value is "1" (every class with a ProgID when `check_key` is empty).
std::vector<std::string> RegisteredSocketServers(const std::string& check_key);

}  // namespace orvex
