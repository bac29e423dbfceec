/*
 * Tests resolve, which turns a View tree and an instant into a ResolvedContent. That content holds
 * a root ResolvedView, with fonts, colours and other settings filled in, and the host preferences
 * the tree set. Each test builds views from the element functions and their chained modifiers,
 * resolves them, and inspects the result. findAll lists the matching nodes in tree order, and
 * textsJoined joins every text with '|'.
 */
#include <gtest/gtest.h>

#include "Platform/Widgets/Elements.hpp"
#include "Platform/Widgets/ResolvedView.hpp"

using namespace platform::widgets;
using platform::Date;
using Kind = ResolvedView::Kind;

namespace {

// The instant `seconds` after 2001-01-01T00:00:00Z.
Date resolveAt(double seconds) {
    return Date::fromTimeIntervalSinceReferenceDate(seconds);
}

// Returns the one node of the given kind. It uses EXPECT rather than ASSERT because gtest's ASSERT
// macros only work in functions returning void, so a wrong count is recorded and the test goes on.
const ResolvedView& only(const ResolvedView& root, Kind kind) {
    const auto all = root.findAll(kind);
    EXPECT_EQ(all.size(), 1u);
    return *all.front();
}
}  // namespace

TEST(Resolve, EnvironmentReachesTheWholeSubtreeAndTheNearestSettingWins) {
    const View view = VStack(HorizontalAlignment::leading, 4,
                             {Text("outer"), Text("inner").font(Font::caption()).foregroundStyle(Color::systemGreen())})
                          .font(Font::title2().weight(FontWeight::bold))
                          .foregroundStyle(Color::systemOrange());
    // Date{} serves as the instant, since nothing in this tree depends on time.
    const ResolvedView root = resolve(view, Date{}).root;
    const auto texts = root.findAll(Kind::text);
    ASSERT_EQ(texts.size(), 2u);
    // The stack's bold title2 and orange reach "outer" unchanged. "inner" sets its own font and
    // colour, and those win because they are nearer to it.
    EXPECT_EQ(texts[0]->font, Font::title2().weight(FontWeight::bold));
    EXPECT_EQ(texts[0]->foreground, Color::systemOrange());
    EXPECT_EQ(texts[1]->font, Font::caption());
    EXPECT_EQ(texts[1]->foreground, Color::systemGreen());
}

TEST(Resolve, DefaultsAreBodyTextInTheLabelColour) {
    const ResolvedView root = resolve(Text("plain"), Date{}).root;
    EXPECT_EQ(root.font, Font::body());
    EXPECT_EQ(root.foreground, Color::label());
    // With no weight chained on, resolvedWeight gives the style's own weight: regular for body,
    // semibold for headline.
    EXPECT_EQ(root.font.resolvedWeight(), FontWeight::regular);
    EXPECT_EQ(Font::headline().resolvedWeight(), FontWeight::semibold);
}

TEST(Resolve, HierarchicalLevelsFollowTheCurrentForeground) {
    EXPECT_EQ(resolve(Text("a").foregroundStyle(HierarchicalShapeStyle::secondary), Date{}).root.foreground,
              Color::secondaryLabel());
    const View tinted =
        Text("b").foregroundStyle(HierarchicalShapeStyle::secondary).foregroundStyle(Color::systemOrange());
    // The level is taken from the foreground in force where it is applied, here the outer orange
    // at 0.6 times its opacity for secondary.
    EXPECT_EQ(resolve(tinted, Date{}).root.foreground, Color::systemOrange().opacityMultiplied(0.6));
    // A colour set nearer than the level replaces it.
    const View reset = Text("c").foregroundStyle(Color::white()).foregroundStyle(HierarchicalShapeStyle::tertiary);
    EXPECT_EQ(resolve(reset, Date{}).root.foreground, Color::white());
}

TEST(Resolve, GroupsDissolveAndLayoutModifiersApplyToEachMember) {
    // The group dissolves into the stack and its padding goes to each member. The stack gets two
    // padding nodes of 3 on every edge, each wrapping one text, rather than one padded group.
    const View view = HStack(VerticalAlignment::center, 0, {Group({Text("a"), Text("b")}).padding(3)});
    const ResolvedView root = resolve(view, Date{}).root;
    ASSERT_EQ(root.kind, Kind::stack);
    ASSERT_EQ(root.children.size(), 2u);
    for (const auto& child : root.children) {
        EXPECT_EQ(child.kind, Kind::padding);
        EXPECT_EQ(child.insets, EdgeInsets::all(3));
    }
    EXPECT_EQ(root.textsJoined(), "a|b");
}

// A label resolves to a horizontal stack with the icon first, and the font set on the label
// reaches the image as well as the title.
TEST(Resolve, LabelIsIconThenTitle) {
    const ResolvedView root =
        resolve(Label(Text("Title"), Image::systemName("timer")).font(Font::headline()), Date{}).root;
    ASSERT_EQ(root.kind, Kind::stack);
    EXPECT_EQ(root.axis, StackAxis::horizontal);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].kind, Kind::image);
    EXPECT_EQ(root.children[0].font, Font::headline());
    EXPECT_EQ(root.children[1].text, "Title");
}

TEST(Resolve, ProgressTakesTintAndShowsLabelsUnlessHidden) {
    // A value of 0.25 out of a total of 1 resolves to a fraction of 0.25, and both label texts
    // appear in order.
    const View bar = ProgressView(0.25, 1, Text("label"), Text("25%"));
    const ResolvedView shown = resolve(bar.tint(Color::systemGreen()), Date{}).root;
    EXPECT_EQ(shown.textsJoined(), "label|25%");
    EXPECT_EQ(only(shown, Kind::progress).tint, Color::systemGreen());
    EXPECT_DOUBLE_EQ(only(shown, Kind::progress).fraction, 0.25);

    // With labels hidden, the group and both texts are gone and the progress node itself becomes
    // the root, still carrying the accessibility flag. With no tint set, it resolves to system
    // blue.
    const ResolvedView hidden = resolve(Group({bar}).labelsHidden().accessibilityHidden(true), Date{}).root;
    EXPECT_EQ(hidden.kind, Kind::progress);
    EXPECT_TRUE(hidden.accessibilityHidden);
    EXPECT_EQ(hidden.tint, Color::systemBlue());
}

TEST(Resolve, LiveElementsAreEvaluatedAtTheInstantAndKeepTheirSource) {
    // The run lasts 1500 s. At 900 s, 600 s remain, so the text reads 10:00 and the fraction is
    // 600 / 1500 = 0.4, counting what remains. At 1440 s, 60 s remain and the text reads 1:00.
    const ClosedDateRange run(resolveAt(0), resolveAt(1500));
    const View view =
        VStack(HorizontalAlignment::leading, 0, {Text(run, std::nullopt, true, true), ProgressView(run, true)});
    const ResolvedContent early = resolve(view, resolveAt(900));
    const ResolvedContent late = resolve(view, resolveAt(1440));
    EXPECT_EQ(early.root.textsJoined(), "10:00");
    EXPECT_EQ(late.root.textsJoined(), "1:00");
    // The resolved text keeps the source interval in liveTimer and the progress node is marked
    // live, while a plain Text has no liveTimer.
    const ResolvedView& text = only(early.root, Kind::text);
    ASSERT_TRUE(text.liveTimer);
    EXPECT_EQ(text.liveTimer->interval, run);
    EXPECT_DOUBLE_EQ(only(early.root, Kind::progress).fraction, 0.4);
    EXPECT_TRUE(only(early.root, Kind::progress).liveProgress);
    EXPECT_FALSE(resolve(Text("fixed"), Date{}).root.liveTimer);
}

TEST(Resolve, HostPreferencesOutermostWins) {
    // widgetURL is set twice, and the outermost setting, applied last, wins. The padding in
    // between stops neither preference, and an unset preference stays an empty optional.
    const View view = Text("x")
                          .widgetURL("inner://")
                          .activityBackgroundTint(Color::black().opacityMultiplied(0.6))
                          .padding(2)
                          .widgetURL("outer://");
    const ResolvedContent content = resolve(view, Date{});
    EXPECT_EQ(content.preferences.widgetURL, "outer://");
    EXPECT_EQ(content.preferences.activityBackgroundTint, Color::black().opacityMultiplied(0.6));
    EXPECT_FALSE(content.preferences.activitySystemActionForegroundColor);
}

TEST(Resolve, EmptyViewsVanish) {
    // Both EmptyView and a default-constructed View drop out of the stack's children. A lone
    // EmptyView at the root stays, as a node of kind empty.
    const ResolvedView root =
        resolve(HStack(VerticalAlignment::center, 4, {EmptyView(), Text("a"), View()}), Date{}).root;
    EXPECT_EQ(root.children.size(), 1u);
    EXPECT_EQ(resolve(EmptyView(), Date{}).root.kind, Kind::empty);
}
