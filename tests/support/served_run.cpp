#include "served_run.h"

#include <fstream>

ServedRun::ServedRun(bool with_pd, PdResponder::ReplyFn reply) {
    if (with_pd)
        pd = std::make_unique<PdResponder>(dir, std::move(reply));
    flash_path = dir.file("flash.bin");
    std::ofstream(flash_path, std::ios::binary);
}

void ServedRun::start(std::vector<std::string> args, RunOptions options) {
    if (args.empty())
        args = {"-m", "00:11:22:33:44:55", "-f", flash_path};
    options.args = args;
    options.env["RPMSG_SIM_DIR"] = dir.path();
    run = std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
}

Bytes handshake_reply(const std::string& type, const std::string& version, uint32_t cmd) {
    Bytes reply = cat({le32(cmd), hex("03 00")});
    Bytes type_field(42, 0), version_field(9, 0);
    for (size_t i = 0; i < type.size() && i < 42; ++i)
        type_field[i] = static_cast<uint8_t>(type[i]);
    for (size_t i = 0; i < version.size() && i < 9; ++i)
        version_field[i] = static_cast<uint8_t>(version[i]);
    return cat({reply, type_field, version_field, hex("00")});
}

bool ServedRun::handshake(const std::string& type, const std::string& version) {
    if (!service.accept())
        return false;
    std::optional<Bytes> request = service.recv();
    if (!request || *request != cat({hex("58 02 00 00 03 00"), Bytes(52, 0)}))
        return false;
    return service.send(handshake_reply(type, version));
}

std::optional<Bytes> ServedRun::ask(const Bytes& request, int timeout_ms) {
    if (!service.send(request))
        return std::nullopt;
    return service.recv(timeout_ms);
}

int ServedRun::quit() {
    run->type("x");
    return run->wait_exit();
}
