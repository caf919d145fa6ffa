/*
 * Named colours as 32-bit ARGB values used across the interface; the top byte is alpha.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

/** The application's colour palette. */
namespace PresetColours
{
inline const juce::Colour darkBlue      { 0xff272c39 };
inline const juce::Colour lightBlue     { 0xff79a6ff };
inline const juce::Colour blue          { 0xff407fff };
inline const juce::Colour red           { 0xfff23d3d };
inline const juce::Colour green         { 0xff12b298 };
inline const juce::Colour orange        { 0xffff7f40 };
inline const juce::Colour grey          { 0xffabb2c2 };
inline const juce::Colour background    { 0xff181d29 };
inline const juce::Colour text          { 0xffffffff };
// The two faint text colours differ only in alpha: 0xb3 gives about 70% opacity, 0x66 gives 40%.
inline const juce::Colour faintText     { 0xb3ffffff };
inline const juce::Colour veryFaintText { 0x66ffffff };
} // namespace PresetColours
