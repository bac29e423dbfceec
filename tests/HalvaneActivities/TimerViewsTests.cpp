/*
 * Resolves each timer view (icon, countdown, progress bar, banner), the widget's content view and
 * its Dynamic Island regions at a fixed instant, and checks the resolved view trees. `snapshot`
 * builds a focus-like snapshot with defaults that individual tests override. `at` resolves a view
 * at `now` unless another instant is given, and `countdownText` and `progressOf` pull out the
 * piece a test needs. The cases cover how state, timer kind, deadline and invalid numbers
 * (negative, NaN, huge) choose between a live timer, a fixed value and the status line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "HalvaneActivities/HalvaneActivitiesBundle.hpp"
#include "HalvaneActivities/TimerActivityBanner.hpp"
#include "HalvaneActivities/TimerActivityCountdown.hpp"
#include "HalvaneActivities/TimerActivityIcon.hpp"
#include "HalvaneActivities/TimerActivityProgress.hpp"
#include "HalvaneActivities/TimerActivityStyle.hpp"
#include "Platform/Widgets/ResolvedView.hpp"

using namespace halvane::activities;
using namespace platform::widgets;
using platform::Date;
using Kind = TimerActivitySnapshot::Kind;
using State = TimerActivitySnapshot::State;
using RKind = ResolvedView::Kind;

namespace {

// Deadlines and resolve instants below are offsets from this instant.
const Date now = Date::fromTimeIntervalSinceReferenceDate(770461200);  // 2025-06-01T09:00:00Z

// The defaults describe 600 s left of 1500 s with no deadline and the status "Status", which
// several banner and widget tests expect verbatim.
TimerActivitySnapshot snapshot(Kind kind, State state, double remaining = 600, double duration = 1500,
                               std::optional<Date> deadline = std::nullopt, std::string status = "Status") {
    TimerActivitySnapshot s;
    s.kind = kind;
    s.state = state;
    s.title = "Deep work";
    s.status = std::move(status);
    s.remaining = remaining;
    s.duration = duration;
    s.deadline = deadline;
    return s;
}

// A running timer whose deadline matches `remaining`, so the live interval runs from now − 900 to
// now + 600.
TimerActivitySnapshot runningWithDeadline(Kind kind = Kind::focus) {
    return snapshot(kind, State::running, 600, 1500, now.addingTimeInterval(600));
}

// Returns only the root of the resolved content, dropping its preferences.
ResolvedView at(const View& view, Date instant = now) {
    return resolve(view, instant).root;
}

std::string countdownText(const TimerActivitySnapshot& s, Date instant = now) {
    return at(TimerActivityCountdown{s}.body(), instant).text;
}

// Expects exactly one progress bar anywhere in the tree. It dereferences the first match, so a
// tree with none is undefined behaviour after the failed expectation.
const ResolvedView& progressOf(const ResolvedView& root) {
    const auto bars = root.findAll(RKind::progress);
    EXPECT_EQ(bars.size(), 1u);
    return *bars.front();
}

// Pairs the snapshot with attributes built from its own `timerID`, as the widget receives them.
TimerActivityWidget::Context context(const TimerActivitySnapshot& s) {
    return TimerActivityWidget::Context{HalvaneTimerActivityAttributes{s.timerID}, s};
}

}  // namespace

TEST(TimerActivityIcon, SymbolFollowsStateAndBreak) {
    struct Case {
        State state;
        Kind kind;
        const char* symbol;
    };
    // Paused and finished override the kind. Only a running timer picks its symbol by kind: both
    // break kinds give the cup and the other kinds the timer.
    const Case cases[] = {
        {State::running, Kind::shortBreak, "cup.and.saucer.fill"},
        {State::running, Kind::longBreak, "cup.and.saucer.fill"},
        {State::running, Kind::focus, "timer"},
        {State::running, Kind::custom, "timer"},
        {State::paused, Kind::focus, "pause.circle.fill"},
        {State::paused, Kind::shortBreak, "pause.circle.fill"},
        {State::finished, Kind::custom, "checkmark.circle.fill"},
        {State::finished, Kind::longBreak, "checkmark.circle.fill"},
    };
    for (const Case& c : cases) {
        const ResolvedView icon = at(TimerActivityIcon{snapshot(c.kind, c.state)}.body());
        EXPECT_EQ(icon.kind, RKind::image);
        EXPECT_EQ(icon.systemName, c.symbol) << rawValue(c.kind) << "/" << rawValue(c.state);
        EXPECT_TRUE(icon.accessibilityHidden);
    }
}

TEST(TimerActivityViews, BreaksAreGreenEverywhereAndOtherTimersOrange) {
    // For every kind, the colour from `breakColor` must reach the banner icon, its last text (the
    // countdown), its bar, the island keyline, the compact trailing text and the expanded trailing
    // region.
    for (Kind kind : TimerActivitySnapshot::allKinds) {
        const TimerActivitySnapshot s = runningWithDeadline(kind);
        const Color expected =
            (kind == Kind::shortBreak || kind == Kind::longBreak) ? Color::systemGreen() : Color::systemOrange();
        EXPECT_EQ(breakColor(s), expected);
        const ResolvedView banner = at(TimerActivityBanner{s}.body());
        EXPECT_EQ(banner.findAll(RKind::image).front()->foreground, expected) << rawValue(kind);
        EXPECT_EQ(banner.findAll(RKind::text).back()->foreground, expected) << rawValue(kind);
        EXPECT_EQ(progressOf(banner).tint, expected) << rawValue(kind);
        const DynamicIsland island = TimerActivityWidget::dynamicIsland(context(s));
        EXPECT_EQ(island.keylineTint(), expected);
        EXPECT_EQ(at(island.compactTrailing()).findAll(RKind::text).front()->foreground, expected);
        EXPECT_EQ(at(island.expandedRegion(DynamicIslandExpandedRegionPosition::trailing)).foreground, expected);
    }
}

TEST(TimerActivityCountdown, PausedShowsTheRemainingTimeRoundedUp) {
    struct Case {
        double remaining;
        const char* text;
    };
    // Paused time is rounded up to whole seconds. 125.2 becomes 126, shown as 2:06, and -5.3
    // becomes -5, shown as -0:05, while -0.4 becomes -0, shown as 0:00. 3599.5 rounds to 3600 but
    // stays in minutes form as 60:00, whereas exactly 3600 switches to hours.
    const Case cases[] = {{125.2, "2:06"}, {3725, "1:02:05"}, {3599.5, "60:00"}, {3600, "1:00:00"},  {0, "0:00"},
                          {59.01, "1:00"}, {-0.4, "0:00"},    {-5.3, "-0:05"},   {86400, "24:00:00"}};
    for (const Case& c : cases) {
        // The deadline is given on purpose: a paused timer must still show fixed text, never a
        // live timer.
        const auto s = snapshot(Kind::focus, State::paused, c.remaining, 1500, now.addingTimeInterval(600));
        EXPECT_EQ(countdownText(s), c.text) << c.remaining;
        EXPECT_FALSE(at(TimerActivityCountdown{s}.body()).liveTimer);
    }
}

TEST(TimerActivityCountdown, PausedTimeNoClockCanShowFallsBackToTheStatus) {
    // NaN, ±1e300 and 2^63 seconds give no clock text, so the status string is shown instead.
    for (double remaining : {std::nan(""), 1e300, -1e300, 0x1.0p63}) {
        EXPECT_EQ(countdownText(snapshot(Kind::focus, State::paused, remaining)), "Status") << remaining;
    }
}

TEST(TimerActivityCountdown, RunningWithAValidDeadlineCountsDownLive) {
    const TimerActivitySnapshot s = runningWithDeadline();
    const ResolvedView text = at(TimerActivityCountdown{s}.body());
    ASSERT_TRUE(text.liveTimer);
    // The live interval starts `duration` seconds before the deadline (now + 600 − 1500 = now −
    // 900) and ends at the deadline.
    EXPECT_EQ(text.liveTimer->interval, ClosedDateRange(now.addingTimeInterval(-900), now.addingTimeInterval(600)));
    EXPECT_TRUE(text.liveTimer->countsDown);
    EXPECT_TRUE(text.liveTimer->showsHours);
    EXPECT_FALSE(text.liveTimer->pauseTime);
    EXPECT_EQ(text.multilineTextAlignment, TextAlignment::trailing);
    EXPECT_EQ(text.text, "10:00");
    // 61 s later, 539 s remain and show as 8:59. At and past the deadline the text stays at 0:00
    // instead of going negative.
    EXPECT_EQ(countdownText(s, now.addingTimeInterval(61)), "8:59");
    EXPECT_EQ(countdownText(s, now.addingTimeInterval(600)), "0:00");
    EXPECT_EQ(countdownText(s, now.addingTimeInterval(3600)), "0:00");

    const auto long_ = snapshot(Kind::focus, State::running, 5400, 5400, now.addingTimeInterval(5400));
    // 5400 s, with hours shown, reads 1:30:00.
    EXPECT_EQ(countdownText(long_), "1:30:00");
    // Zero duration: the start is the deadline, which is still a valid interval.
    EXPECT_TRUE(at(TimerActivityCountdown{snapshot(Kind::focus, State::running, 0, 0, now)}.body()).liveTimer);
}

TEST(TimerActivityCountdown, OtherwiseTheStatusLine) {
    // A live timer needs running state, a deadline and a usable duration. Each case lacks one of
    // these: no deadline, a negative duration, a NaN duration, or finished state.
    const TimerActivitySnapshot cases[] = {
        snapshot(Kind::focus, State::running, 600, 1500, std::nullopt, "Waiting"),
        snapshot(Kind::focus, State::running, 600, -5, now.addingTimeInterval(600), "Waiting"),
        snapshot(Kind::focus, State::running, 600, std::nan(""), now.addingTimeInterval(600), "Waiting"),
        snapshot(Kind::focus, State::finished, 0, 1500, now.addingTimeInterval(600), "Waiting"),
    };
    for (const auto& s : cases) {
        const ResolvedView text = at(TimerActivityCountdown{s}.body());
        EXPECT_EQ(text.text, "Waiting");
        EXPECT_FALSE(text.liveTimer);
    }
    // An empty status stays empty rather than being replaced.
    EXPECT_EQ(countdownText(snapshot(Kind::focus, State::finished, 0, 1500, std::nullopt, "")), "");
}

TEST(TimerActivityProgress, LiveOverTheRunWhileRunningWithADeadline) {
    const TimerActivitySnapshot s = runningWithDeadline();
    const ResolvedView bar = progressOf(at(TimerActivityProgress{s}.body()));
    ASSERT_TRUE(bar.liveProgress);
    EXPECT_EQ(bar.liveProgress->interval, ClosedDateRange(now.addingTimeInterval(-900), now.addingTimeInterval(600)));
    EXPECT_TRUE(bar.liveProgress->countsDown);
    // At now, 600 of 1500 s remain, giving 0.4. At the interval's start the fraction is 1, and at
    // the deadline it is 0.
    EXPECT_DOUBLE_EQ(bar.fraction, 0.4);
    EXPECT_DOUBLE_EQ(progressOf(at(TimerActivityProgress{s}.body(), now.addingTimeInterval(-900))).fraction, 1);
    EXPECT_DOUBLE_EQ(progressOf(at(TimerActivityProgress{s}.body(), now.addingTimeInterval(600))).fraction, 0);
    EXPECT_EQ(bar.progressViewStyle, ProgressViewStyle::linear);
    EXPECT_TRUE(bar.accessibilityHidden);
    // Labels hidden: the bar is all there is.
    EXPECT_EQ(at(TimerActivityProgress{s}.body()).kind, RKind::progress);
}

TEST(TimerActivityProgress, OtherwiseRemainingOverDurationLimitedToTheUnitRange) {
    struct Case {
        State state;
        double remaining, duration, fraction;
    };
    // The fraction is remaining/duration clamped to [0, 1]: 2000/1500 gives 1, and negative
    // remaining gives 0. A zero, negative or NaN duration or NaN remaining gives 0 as well.
    const Case cases[] = {
        {State::paused, 750, 1500, 0.5},
        {State::paused, 2000, 1500, 1},
        {State::running, 300, 1500, 0.2},
        {State::running, 600, -5, 0},
        {State::finished, 0, 900, 0},
        {State::finished, 450, 900, 0.5},
        {State::paused, 10, 0, 0},
        {State::paused, -10, 100, 0},
        {State::paused, std::nan(""), 100, 0},
        {State::paused, 10, std::nan(""), 0},
    };
    for (const Case& c : cases) {
        // Only the negative-duration case gets a deadline. This shows that a running timer with a
        // deadline but an unusable duration still falls back to a fixed value bar.
        const std::optional<Date> deadline =
            c.duration < 0 ? std::optional<Date>(now.addingTimeInterval(600)) : std::nullopt;
        const ResolvedView bar = progressOf(
            at(TimerActivityProgress{snapshot(Kind::focus, c.state, c.remaining, c.duration, deadline)}.body()));
        EXPECT_FALSE(bar.liveProgress);
        ASSERT_TRUE(bar.valueProgress);
        EXPECT_EQ(bar.valueProgress->total, 1.0);
        EXPECT_DOUBLE_EQ(bar.fraction, c.fraction) << c.remaining << "/" << c.duration;
    }
}

// The banner is a vertical stack of a row and the bar. The row holds the icon, a title/status
// stack, a spacer of at least 8, and the countdown.
TEST(TimerActivityBanner, RowOfIconTitlesAndCountdownAboveTheBar) {
    const ResolvedView banner = at(TimerActivityBanner{runningWithDeadline()}.body());
    ASSERT_EQ(banner.kind, RKind::stack);
    EXPECT_EQ(banner.axis, StackAxis::vertical);
    EXPECT_EQ(banner.horizontalAlignment, HorizontalAlignment::leading);
    EXPECT_EQ(banner.spacing, 8);
    ASSERT_EQ(banner.children.size(), 2u);
    const ResolvedView& row = banner.children[0];
    EXPECT_EQ(row.axis, StackAxis::horizontal);
    EXPECT_EQ(row.spacing, 10);
    ASSERT_EQ(row.children.size(), 4u);
    EXPECT_EQ(row.children[0].kind, RKind::image);
    EXPECT_EQ(row.children[0].font, Font::title3());
    EXPECT_EQ(row.children[1].spacing, 2);
    EXPECT_EQ(row.children[2].kind, RKind::spacer);
    EXPECT_EQ(row.children[2].minLength, 8);
    EXPECT_EQ(row.children[3].font, Font::title2().monospacedDigit().weight(FontWeight::semibold));
    EXPECT_EQ(banner.children[1].kind, RKind::progress);

    const auto texts = banner.findAll(RKind::text);
    // Exactly three texts: title, status and countdown, in tree order.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0]->text, "Deep work");
    EXPECT_EQ(texts[0]->font, Font::headline());
    EXPECT_EQ(texts[0]->lineLimit, 1);
    EXPECT_EQ(texts[1]->text, "Status");
    EXPECT_EQ(texts[1]->font, Font::caption());
    EXPECT_EQ(texts[1]->foreground, Color::secondaryLabel());
    EXPECT_EQ(texts[2]->text, "10:00");
}

TEST(TimerActivityBanner, EmptyStatusLeavesTheSecondLineOut) {
    const auto s = snapshot(Kind::focus, State::paused, 90, 1500, std::nullopt, "");
    // Paused at 90 s gives 1:30. The empty status is left out entirely, but an empty title is
    // still kept, hence the leading "|".
    EXPECT_EQ(at(TimerActivityBanner{s}.body()).textsJoined(), "Deep work|1:30");
    auto untitled = s;
    untitled.title = "";
    EXPECT_EQ(at(TimerActivityBanner{untitled}.body()).textsJoined(), "|1:30");
}

TEST(TimerActivityWidget, ContentViewIsThePaddedBannerOnATintedBackground) {
    const auto widget = HalvaneActivitiesBundle{}.body();
    const ActivityContent views = widget.body().views(context(runningWithDeadline()));
    // The content resolves to a 14-point padding around the banner, with the URL and background
    // colours carried as preferences, not as views.
    const ResolvedContent content = resolve(views.content, now);
    EXPECT_EQ(content.root.kind, RKind::padding);
    EXPECT_EQ(content.root.insets, EdgeInsets::all(14));
    EXPECT_EQ(content.preferences.widgetURL, "halvane://timers");
    EXPECT_EQ(content.preferences.activityBackgroundTint, Color::black().opacityMultiplied(0.6));
    EXPECT_EQ(content.preferences.activitySystemActionForegroundColor, Color::white());
    EXPECT_EQ(content.root.textsJoined(), "Deep work|Status|10:00");
}

TEST(TimerActivityWidget, DynamicIslandRegions) {
    // A paused long break, so the paused symbol wins over the break cup, and 125.2 s shows as
    // 2:06.
    const TimerActivitySnapshot s = snapshot(Kind::longBreak, State::paused, 125.2);
    const DynamicIsland island = TimerActivityWidget::dynamicIsland(context(s));
    EXPECT_EQ(island.widgetURL(), "halvane://timers");
    // `timersURL` must return the same object on every call, not a fresh copy.
    EXPECT_EQ(&timersURL(), &timersURL());

    using Position = DynamicIslandExpandedRegionPosition;
    const ResolvedView leading = at(island.expandedRegion(Position::leading));
    ASSERT_EQ(leading.children.size(), 2u);  // a label: icon, then title
    EXPECT_EQ(leading.children[0].systemName, "pause.circle.fill");
    EXPECT_EQ(leading.children[0].font, Font::headline());
    EXPECT_EQ(leading.children[1].text, "Deep work");
    EXPECT_EQ(leading.children[1].lineLimit, 1);

    const ResolvedView trailing = at(island.expandedRegion(Position::trailing));
    EXPECT_EQ(trailing.text, "2:06");
    EXPECT_EQ(trailing.font, Font::title3().monospacedDigit().weight(FontWeight::semibold));

    EXPECT_EQ(at(island.expandedRegion(Position::bottom)).kind, RKind::progress);
    // The center region is left empty.
    EXPECT_EQ(at(island.expandedRegion(Position::center)).kind, RKind::empty);

    const ResolvedView compactTrailing = at(island.compactTrailing());
    EXPECT_EQ(compactTrailing.kind, RKind::frame);
    // The compact trailing text sits in a frame at most 56 wide, centred.
    EXPECT_EQ(compactTrailing.frame.maxWidth, 56);
    EXPECT_EQ(compactTrailing.frame.alignment, Alignment::center());
    EXPECT_EQ(compactTrailing.children.front().font, Font::caption().monospacedDigit());
    EXPECT_EQ(compactTrailing.children.front().text, "2:06");

    EXPECT_EQ(at(island.compactLeading()).systemName, "pause.circle.fill");
    EXPECT_EQ(at(island.minimal()).systemName, "pause.circle.fill");
}
