#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "shell/qt/shell.h"

namespace vz::shell {
namespace {

constexpr QByteArrayView kShow = "show";

// The socket is only as private as its folder: it must be a real folder of this user that no one
// else may enter.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0)
    return std::unexpected("no folder for the instance socket: " + folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected("refusing the instance socket folder " + folder.string() +
                           ": it is not a private folder of this user");
  return {};
}

// Serialises the check-then-listen of two launches that start at the same moment.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

struct SingleInstance::Impl {
  std::filesystem::path folder;
  std::string name;
  std::unique_ptr<QLocalServer> server;
  std::function<void()> on_show;

  // A peer gets a few seconds to say "show" and hang up; anything else is dropped with the
  // connection.
  void serve(QLocalSocket* socket) {
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    auto buffer = std::make_shared<QByteArray>();
    auto read = [socket, buffer] {
      buffer->append(socket->readAll());
      if (!kShow.startsWith(*buffer)) socket->abort();
    };
    QObject::connect(socket, &QLocalSocket::readyRead, socket, read);
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket, buffer] {
      if (socket->bytesAvailable() > 0) buffer->append(socket->readAll());
      socket->deleteLater();
      if (*buffer == kShow && on_show) on_show();
    });
    if (socket->bytesAvailable() > 0) read();
  }
};

SingleInstance::SingleInstance(std::filesystem::path folder, std::string name)
    : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  impl_->name = std::move(name);
}

SingleInstance::~SingleInstance() {
  if (impl_->server) impl_->server->close();  // also removes the socket file
}

std::string SingleInstance::socket_file(std::string_view name) {
  return std::string(name) + ".sock";
}

std::expected<SingleInstance::Role, std::string> SingleInstance::acquire(
    std::function<void()> on_show) {
  if (auto ok = check_private_folder(impl_->folder); !ok) return std::unexpected(ok.error());
  const std::filesystem::path path = impl_->folder / socket_file(impl_->name);
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected("instance socket path too long: " + path.string());
  const QString qpath = QString::fromStdString(path.string());

  FolderLock lock(impl_->folder / (impl_->name + ".lock"));
  {
    QLocalSocket peer;
    peer.connectToServer(qpath);
    if (peer.waitForConnected(2000)) {
      peer.write(kShow.data(), kShow.size());
      peer.waitForBytesWritten(2000);
      peer.disconnectFromServer();
      if (peer.state() != QLocalSocket::UnconnectedState) peer.waitForDisconnected(2000);
      return Role::Secondary;
    }
  }
  // Nobody answered: a socket file left there is a leftover of a run that ended abruptly.
  QLocalServer::removeServer(qpath);
  impl_->on_show = std::move(on_show);
  impl_->server = std::make_unique<QLocalServer>();
  impl_->server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!impl_->server->listen(qpath)) {
    std::string error = impl_->server->errorString().toStdString();
    impl_->server.reset();
    return std::unexpected("cannot listen on " + path.string() + ": " + error);
  }
  QLocalServer* server = impl_->server.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    while (QLocalSocket* socket = server->nextPendingConnection()) impl_->serve(socket);
  });
  return Role::Primary;
}

}  // namespace vz::shell
