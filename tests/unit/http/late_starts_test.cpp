#include "tolvrane/http/late_starts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/post.hpp>
#include <memory>

#include "tolvrane/http/outstanding_read.hpp"

namespace tolvrane::http {
namespace {

// A client side of a loopback connection with its read and buffer.
struct Client {
    Client(asio::io_context& io, Acceptor& listener) : socket(io), peer(io) {
        socket.connect(listener.local_endpoint());
        listener.accept(peer);
    }
    ~Client() {
        error_code ignored;
        socket.close(ignored);
        // The closed read completes before the buffer goes.
        auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
        io.restart();
        for (int i = 0; i < 100 && read.outstanding(); ++i) io.run_one_for(std::chrono::seconds(1));
    }
    Socket socket;
    Socket peer;
    beast::flat_buffer buffer{4096};
    OutstandingRead read;
};

TEST(LateStarts, AReadStartsOnlyAfterWhatWasQueuedBehindItsAddAndNotOnceCancelled) {
    asio::io_context io;
    Acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    LateStarts late(io.get_executor());
    std::array<std::unique_ptr<Client>, 4> clients;
    for (auto& client : clients) client = std::make_unique<Client>(io, listener);

    for (auto& client : clients) client->read.startLate(late, client->socket, client->buffer);
    // What the adder queues next, as an upstream answer's read does, comes first.
    bool anyStartedBeforeTheQueuedWork = true;
    asio::post(io, [&] {
        anyStartedBeforeTheQueuedWork =
            std::ranges::any_of(clients, [](const auto& c) { return c && c->read.outstanding(); });
    });
    clients[1]->read.cancelLateStart();  // from the middle: the last entry takes its slot
    clients[3].reset();                  // a read that goes while it is to start
    io.poll();

    EXPECT_FALSE(anyStartedBeforeTheQueuedWork);
    EXPECT_TRUE(clients[0]->read.outstanding());
    EXPECT_FALSE(clients[1]->read.outstanding());
    EXPECT_TRUE(clients[2]->read.outstanding());

    // The started read is the client's read: bytes arrive in its buffer.
    asio::write(clients[0]->peer, asio::buffer(std::string_view("GET")));
    io.restart();
    io.run_one_for(std::chrono::seconds(5));
    EXPECT_EQ(beast::buffers_to_string(clients[0]->buffer.data()), "GET");
}

}  // namespace
}  // namespace tolvrane::http
