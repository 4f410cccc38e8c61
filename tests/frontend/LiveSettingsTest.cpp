// The processing loop's side of a change made while running, on a processor of its own.

#include "frontend/LiveSettings.h"
#include "pipeline/Processor.h"
#include "transmitter/RdsTestDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvane {
namespace {

std::vector<test::Group> Groups(RdsEncoder& encoder, std::size_t groups) {
    std::vector<int> bits(groups * 104);
    for (int& bit : bits) {
        bit = encoder.nextBit();
    }
    const test::BitDecode decoded = test::DecodeBits(bits);
    EXPECT_EQ(decoded.invalidBlocks, 0);
    return decoded.groups;
}

// A reload whose file names other texts puts them on air at once, as the control channel's
// ps and rt do, instead of after the 60 s the RadioText frame in force asks for.
TEST(LiveSettings, AReloadWithNewTextsPutsThemOnAirAtOnce) {
    auto processor = std::make_unique<Processor>();
    RdsEncoder& rds = *processor->rdsEncoder;
    rds.clockTimeEnabled = false;
    rds.psScript.set("10s:OLD");
    rds.rtScript.set("60s:Old text");
    Groups(rds, 100);

    LiveCommandQueue queue;
    LiveSettings live(queue, "station.qvp");
    auto reload = std::make_shared<LiveCommand>();
    reload->command.kind = ControlCommand::Kind::Reload;
    reload->settings = IniFile::Parse("[FM Transmitter]\nRDS PS text=NEW\n"
                                      "RDS RadioText text=New text\n");
    ASSERT_TRUE(queue.Push(reload));
    ASSERT_TRUE(live.Waiting());
    EXPECT_TRUE(live.Apply(*processor)) << "the chain must refresh";
    EXPECT_TRUE(reload->done.load());
    EXPECT_EQ(reload->reply, "ok");
    EXPECT_EQ(live.Reloads(), 1);

    test::PsReceiver ps;
    test::RadioTextReceiver radioText;
    for (const test::Group& g : Groups(rds, 120)) {
        ps.take(g);
        radioText.take(g);
    }
    EXPECT_EQ(ps.name, "NEW     ");
    EXPECT_EQ(radioText.complete, "New text");
}

} // namespace
} // namespace quorvane
